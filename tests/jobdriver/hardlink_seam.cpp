// The library asks this function, when a program defines it, whether the
// hard-link feature is on; only test programs define it.

#include "hardlink_fixture.h"

namespace {

bool featureOn = false;

}  // namespace

extern "C" bool merrowHardLinkFeatureSeam() { return featureOn; }

namespace qxtest {

HardLinkFeatureOn::HardLinkFeatureOn() { featureOn = true; }

HardLinkFeatureOn::~HardLinkFeatureOn() { featureOn = false; }

}  // namespace qxtest
