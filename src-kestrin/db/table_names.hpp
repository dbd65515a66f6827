/*
 * Holds table names as compile-time constants, without quotes, so that SQL built from them spells
 * each name in one place; being inline, they can be included from several files without clashing.
 */
#pragma once

#include <string_view>

// The names of the tables the stores query, for the files that build their SQL from them.
namespace kestrin::db::tables {

inline constexpr std::string_view kVersionEvents = "artifact_version_events";
inline constexpr std::string_view kSettings = "settings";
// Close to kArtifactVersions and kArtifactOutputs, whose tables extend this name with `_versions`
// and `_outputs`.
inline constexpr std::string_view kProjectArtifacts = "project_artifacts";
// The table name is singular, unlike the constant.
inline constexpr std::string_view kArtifactDeployments = "artifact_deployment";
inline constexpr std::string_view kResearchProjects = "research_projects";
inline constexpr std::string_view kCustomSkills = "custom_skills";
inline constexpr std::string_view kResearchSessions = "research_sessions";
inline constexpr std::string_view kResearchSteps = "research_steps";
inline constexpr std::string_view kArtifactVersions = "project_artifact_versions";
inline constexpr std::string_view kSnapshotMembers = "artifact_version_snapshot_members";
inline constexpr std::string_view kArtifactOutputs = "project_artifact_outputs";
inline constexpr std::string_view kCompactionSummaries = "session_compaction_summaries";
inline constexpr std::string_view kClassicDeployments = "deployment";
inline constexpr std::string_view kClassicComponents = "component_metadata";
// Differs from kClassicDataviews only in the capital V, yet names another table:
// `project_data_views` here, `dataviews` there.
inline constexpr std::string_view kClassicDataViews = "project_data_views";
inline constexpr std::string_view kClassicProjects = "project";
inline constexpr std::string_view kClassicDataviews = "dataviews";
inline constexpr std::string_view kClassicComponentVersions = "component_version";

}  // namespace kestrin::db::tables
