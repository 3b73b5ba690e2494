/*
 * Decides for each write whether it goes ahead: with no gate set, or a gate that returns true, it
 * does. Otherwise only the path held by the calling thread's innermost WritePass is let through,
 * as kPass.
 */
#include "qx/write_gate.h"

#include <atomic>

namespace qx {

namespace {

std::atomic<WriteGate> g_gate{nullptr};
thread_local const std::string* t_pass = nullptr;

}  // namespace

void setWriteGate(WriteGate gate) { g_gate.store(gate, std::memory_order_release); }

WriteVerdict writeVerdict(const std::string& path) {
  const WriteGate gate = g_gate.load(std::memory_order_acquire);
  if (gate == nullptr || gate()) return WriteVerdict::kWrite;
  return t_pass != nullptr && !path.empty() && *t_pass == path ? WriteVerdict::kPass : WriteVerdict::kDrop;
}

bool writeAllowed(const std::string& path) { return writeVerdict(path) != WriteVerdict::kDrop; }

WritePass::WritePass(const std::string& path) : m_path(path), m_outer(t_pass) { t_pass = &m_path; }

// Restores the enclosing pass, so passes must end in reverse order on their own thread.
WritePass::~WritePass() { t_pass = m_outer; }

}  // namespace qx
