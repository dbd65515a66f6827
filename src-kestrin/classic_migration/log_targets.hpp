#pragma once

#include <string_view>

// The log targets of the classic migration, shared by the files that log under them.
namespace kestrin::classic_migration {

inline constexpr std::string_view kMigrateLogTarget = "kestrin::classic_migration::migrate";
inline constexpr std::string_view kPatchLogTarget = "kestrin::classic_migration::patch";
inline constexpr std::string_view kPreviewLogTarget = "kestrin::classic_migration::preview";
inline constexpr std::string_view kUtilsLogTarget = "kestrin::classic_migration::utils";

}  // namespace kestrin::classic_migration
