#pragma once

// Version text of the engine library.
const char* merrowVersion();
