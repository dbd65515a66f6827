// The process-wide path slots that every uv command and environment helper reads, beside
// APP_DATA_PATH (common/app_data.hpp): the sidecar folder that holds the uv program, the Python
// interpreter of the shipped runtime once it is extracted, and the resources folder of the
// installed application. Each is one text behind its own lock, empty until set; a getter copies
// it, and no lock is held while a caller uses the value. The force-resync flag asks the shared
// session environment to be rebuilt from its template at start (set on an upgrade).
//
// Thread-safety: safe from any thread.
#pragma once

#include <string>

namespace kestrin::utils {

void set_global_sidecar_path(std::string path);
std::string global_sidecar_path();

// The interpreter's path; written only by the runtime installation.
void set_global_python_binary_path(std::string path);
std::string global_python_binary_path();

void set_global_resources_path(std::string path);
std::string global_resources_path();

void set_force_resync(bool force);
bool force_resync();

}  // namespace kestrin::utils
