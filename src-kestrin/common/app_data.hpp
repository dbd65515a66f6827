// APP_DATA_PATH: the process-wide application data folder. Empty until the backend start sets
// it; readers copy it under the lock and never hold the lock while they use the path.
// Thread-safety: safe from any thread.
#pragma once

#include <string>

namespace kestrin {

void set_app_data_path(std::string path);
// A copy of the current value; the empty text when it has not been set.
std::string app_data_path();

}  // namespace kestrin
