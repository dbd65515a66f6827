#include "migrations/global_migrations.hpp"

namespace kestrin::migrations {
namespace {

constexpr EmbeddedMigration kGlobal[] = {
    {"2026-01-22-200536-0000_create_project_table",
     R"sql(
-- Classic projects of the earlier product generation.
CREATE TABLE IF NOT EXISTS project (
    id VARCHAR NOT NULL PRIMARY KEY,
    name VARCHAR NOT NULL DEFAULT '',
    description VARCHAR NOT NULL DEFAULT '',
    original_data_filename VARCHAR,
    outline_components_created BOOLEAN NOT NULL DEFAULT 0,
    tags TEXT NOT NULL DEFAULT '[]',
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    team_id VARCHAR,
    created_by VARCHAR
);
CREATE INDEX IF NOT EXISTS idx_project_created_at ON project(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_project_updated_at ON project(updated_at DESC);
)sql",
     std::nullopt, true},

    {"2026-01-22-200554-0000_create_settings_table",
     R"sql(
CREATE TABLE IF NOT EXISTS settings (
    id VARCHAR NOT NULL PRIMARY KEY,
    fx_client_url VARCHAR,
    custom_ai_provider_url VARCHAR,
    privacy_mode_enabled BOOLEAN,
    user_context JSON
);
)sql",
     std::nullopt, true},

    {"2026-01-22-200609-0000_create_eula_acceptance_table",
     R"sql(
CREATE TABLE IF NOT EXISTS eula_acceptance (
    id UUID NOT NULL PRIMARY KEY,
    user_id VARCHAR NOT NULL,
    eula_version VARCHAR NOT NULL,
    accepted_at DATETIME NOT NULL,
    CONSTRAINT unique_user_eula_version UNIQUE (user_id, eula_version)
);
)sql",
     std::nullopt, true},

    {"2026-02-05-205630-0000_add_teams_support",
     R"sql(
CREATE TABLE IF NOT EXISTS team (
    id VARCHAR NOT NULL PRIMARY KEY,
    external_id VARCHAR NOT NULL,
    name VARCHAR NOT NULL DEFAULT '',
    description VARCHAR,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS ix_team_external_id ON team(external_id);

CREATE TABLE IF NOT EXISTS "user" (
    id VARCHAR NOT NULL PRIMARY KEY,
    external_id VARCHAR NOT NULL,
    auth_method VARCHAR NOT NULL,
    selected_team_id VARCHAR REFERENCES team(id),
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS ix_user_external_id_auth_method
    ON "user"(external_id, auth_method);

CREATE TABLE IF NOT EXISTS user_team (
    user_id VARCHAR NOT NULL REFERENCES "user"(id) ON DELETE CASCADE,
    team_id VARCHAR NOT NULL REFERENCES team(id) ON DELETE CASCADE,
    role VARCHAR NOT NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (user_id, team_id)
);
)sql",
     std::nullopt, true},

    {"2026-02-05-205631-0000_create_conversation_and_dataview_tables",
     R"sql(
CREATE TABLE IF NOT EXISTS dataviews (
    id VARCHAR NOT NULL PRIMARY KEY,
    "key" VARCHAR NOT NULL UNIQUE,
    conversation_id VARCHAR NOT NULL,
    name VARCHAR NOT NULL,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL,
    code_updated_at DATETIME,
    spec VARCHAR NOT NULL,
    code VARCHAR NOT NULL,
    working_code VARCHAR NOT NULL,
    credentials TEXT,
    artifact_id VARCHAR,
    use_duckdb BOOLEAN NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS conversations (
    id VARCHAR NOT NULL PRIMARY KEY,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL
);

CREATE TABLE IF NOT EXISTS conversation_messages (
    id VARCHAR NOT NULL PRIMARY KEY,
    conversation_id VARCHAR NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    tool_calls TEXT,
    tool_call_id VARCHAR,
    created_at DATETIME NOT NULL,
    message_type TEXT
);
CREATE INDEX IF NOT EXISTS ix_conversation_messages_conversation_id
    ON conversation_messages(conversation_id);

CREATE TABLE IF NOT EXISTS conversation_artifacts (
    id VARCHAR NOT NULL PRIMARY KEY,
    conversation_id VARCHAR NOT NULL REFERENCES conversations(id),
    message_id VARCHAR NOT NULL REFERENCES conversation_messages(id),
    code TEXT NOT NULL,
    name TEXT NOT NULL,
    spec TEXT NOT NULL,
    credentials TEXT,
    created_at DATETIME NOT NULL,
    superseded_by VARCHAR
);
CREATE INDEX IF NOT EXISTS ix_conversation_artifacts_conversation_id
    ON conversation_artifacts(conversation_id);
CREATE INDEX IF NOT EXISTS ix_conversation_artifacts_message_id
    ON conversation_artifacts(message_id);

CREATE TABLE IF NOT EXISTS project_data_views (
    id VARCHAR NOT NULL PRIMARY KEY,
    project_id VARCHAR NOT NULL REFERENCES project(id),
    data_view_id VARCHAR NOT NULL REFERENCES dataviews(id),
    created_at DATETIME NOT NULL,
    CONSTRAINT unique_project_data_view UNIQUE (project_id, data_view_id)
);
CREATE INDEX IF NOT EXISTS ix_project_data_views_project_id ON project_data_views(project_id);
CREATE INDEX IF NOT EXISTS ix_project_data_views_data_view_id ON project_data_views(data_view_id);

CREATE TABLE IF NOT EXISTS conversation_summaries (
    id VARCHAR NOT NULL PRIMARY KEY,
    conversation_id VARCHAR NOT NULL REFERENCES conversations(id),
    message_id VARCHAR NOT NULL REFERENCES conversation_messages(id),
    summary_text TEXT NOT NULL,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL,
    CONSTRAINT unique_conversation_summary UNIQUE (conversation_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS ix_conversation_summaries_conversation_id
    ON conversation_summaries(conversation_id);
CREATE INDEX IF NOT EXISTS ix_conversation_summaries_message_id
    ON conversation_summaries(message_id);
)sql",
     std::nullopt, true},

    {"2026-02-13-103506-0000_add_execution_status_to_artifacts",
     R"sql(
ALTER TABLE conversation_artifacts ADD COLUMN execution_status VARCHAR NOT NULL DEFAULT 'pending';
ALTER TABLE conversation_artifacts ADD COLUMN execution_error TEXT;
ALTER TABLE conversation_artifacts ADD COLUMN executed_at DATETIME;
)sql",
     std::nullopt, true},

    {"2026-03-11-055240-0000_create_data_connections_table",
     R"sql(
CREATE TABLE IF NOT EXISTS data_connections (
    id VARCHAR NOT NULL PRIMARY KEY,
    name VARCHAR NOT NULL,
    origin VARCHAR NOT NULL DEFAULT 'local',
    cloud_id VARCHAR,
    cloud_revision INTEGER,
    cloud_updated_at DATETIME,
    connection_script TEXT NOT NULL DEFAULT '',
    connection_type VARCHAR,
    credentials TEXT,
    dependency_manifest TEXT,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL
);
ALTER TABLE dataviews ADD COLUMN data_connection_id VARCHAR REFERENCES data_connections(id);
)sql",
     std::nullopt, true},

    {"2026-03-12-000000-0000_backfill_team_user_timestamps",
     R"sql(
-- Rows written by the earlier backend may lack these; the account readers need a value.
UPDATE team SET created_at = CURRENT_TIMESTAMP WHERE created_at IS NULL;
UPDATE team SET updated_at = CURRENT_TIMESTAMP WHERE updated_at IS NULL;
UPDATE "user" SET created_at = CURRENT_TIMESTAMP WHERE created_at IS NULL;
UPDATE "user" SET updated_at = CURRENT_TIMESTAMP WHERE updated_at IS NULL;
)sql",
     "-- The filled timestamps cannot be told apart from real ones; nothing to undo.\nSELECT 1;\n",
     true},

    {"2026-03-23-120000-0000_create_research_tables",
     R"sql(
CREATE TABLE IF NOT EXISTS research_sessions (
    id VARCHAR NOT NULL PRIMARY KEY,
    prompt TEXT NOT NULL,
    status VARCHAR NOT NULL DEFAULT 'running',
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL
);

CREATE TABLE IF NOT EXISTS research_steps (
    id VARCHAR NOT NULL PRIMARY KEY,
    session_id VARCHAR NOT NULL,
    sequence_number INTEGER NOT NULL,
    step_type VARCHAR NOT NULL CHECK (step_type IN ('human', 'assistant', 'result', 'system')),
    content_json TEXT NOT NULL,
    created_at DATETIME NOT NULL,
    CONSTRAINT uq_session_sequence UNIQUE (session_id, sequence_number),
    CONSTRAINT fk_research_steps_session_id FOREIGN KEY (session_id)
        REFERENCES research_sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS ix_research_steps_session_id ON research_steps(session_id);
)sql",
     std::nullopt, true},

    {"2026-03-30-153846-0000_add_data_connection_id_to_artifacts",
     R"sql(
ALTER TABLE conversation_artifacts ADD COLUMN data_connection_id VARCHAR
    REFERENCES data_connections(id);
)sql",
     std::nullopt, true},

    {"2026-04-01-120000-0000_add_thumbnails_to_research_sessions",
     "ALTER TABLE research_sessions ADD COLUMN thumbnails_json TEXT;\n", std::nullopt, true},

    {"2026-04-08-120000-0000_add_team_id_to_research_sessions",
     "ALTER TABLE research_sessions ADD COLUMN team_id VARCHAR;\n", std::nullopt, true},

    {"2026-04-10-120000-0000_add_name_to_research_sessions",
     "ALTER TABLE research_sessions ADD COLUMN name VARCHAR;\n", std::nullopt, true},

    {"2026-04-11-000000-0000_create_custom_skills_table",
     R"sql(
CREATE TABLE IF NOT EXISTS custom_skills (
    id VARCHAR NOT NULL PRIMARY KEY,
    "key" VARCHAR NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    prompt TEXT NOT NULL,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_custom_skills_key ON custom_skills("key");
)sql",
     std::nullopt, true},

    {"2026-04-15-120000-0000_create_session_deployment_table",
     R"sql(
CREATE TABLE IF NOT EXISTS session_deployment (
    id VARCHAR NOT NULL PRIMARY KEY,
    session_id VARCHAR NOT NULL,
    step_id VARCHAR NOT NULL,
    app_id VARCHAR NOT NULL,
    platform VARCHAR NOT NULL CHECK (platform IN ('vexora_cloud', 'flarn_enterprise')),
    host VARCHAR,
    slug VARCHAR,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL,
    CONSTRAINT uq_session_deployment_app_id UNIQUE (app_id),
    CONSTRAINT uq_session_deployment_step_id UNIQUE (step_id),
    CONSTRAINT fk_session_deployment_session_id FOREIGN KEY (session_id)
        REFERENCES research_sessions(id) ON DELETE CASCADE,
    CONSTRAINT fk_session_deployment_step_id FOREIGN KEY (step_id)
        REFERENCES research_steps(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS ix_session_deployment_session_id ON session_deployment(session_id);
CREATE INDEX IF NOT EXISTS ix_session_deployment_step_id ON session_deployment(step_id);
)sql",
     std::nullopt, true},

    {"2026-04-28-120000-0000_create_session_compaction_summaries_table",
     R"sql(
CREATE TABLE IF NOT EXISTS session_compaction_summaries (
    id VARCHAR NOT NULL PRIMARY KEY,
    session_id VARCHAR NOT NULL UNIQUE,
    summary TEXT NOT NULL DEFAULT '',
    compacted_up_to_sequence INTEGER NOT NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_session_compaction_summaries_session_id
    ON session_compaction_summaries(session_id);
)sql",
     std::nullopt, true},

    {"2026-05-08-120000-0000_add_sample_session_columns",
     R"sql(
ALTER TABLE settings ADD COLUMN sample_session_seeded BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE research_sessions ADD COLUMN is_example BOOLEAN NOT NULL DEFAULT FALSE;
)sql",
     std::nullopt, true},

    {"2026-05-13-120000-0000_deduplicate_settings_rows",
     R"sql(
-- A surplus 'default' row appeared beside the real one; keep its seeded mark, then drop it.
UPDATE settings SET sample_session_seeded = 1
    WHERE EXISTS (SELECT 1 FROM settings WHERE id = 'default' AND sample_session_seeded = 1);
DELETE FROM settings
    WHERE id = 'default' AND EXISTS (SELECT 1 FROM settings WHERE id <> 'default');
)sql",
     std::nullopt, true},

    {"2026-06-15-120000-0000_create_studio_projects_and_artifacts",
     R"sql(
CREATE TABLE IF NOT EXISTS research_projects (
    id VARCHAR NOT NULL PRIMARY KEY,
    name VARCHAR NOT NULL,
    team_id VARCHAR,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL,
    archived_at DATETIME
);

CREATE TABLE IF NOT EXISTS project_artifacts (
    id VARCHAR NOT NULL PRIMARY KEY,
    project_id VARCHAR NOT NULL,
    path VARCHAR NOT NULL,
    created_at DATETIME NOT NULL,
    archived_at DATETIME,
    CONSTRAINT fk_project_artifacts_project_id FOREIGN KEY (project_id)
        REFERENCES research_projects(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS ix_project_artifacts_project_id ON project_artifacts(project_id);
-- Only active artifacts hold their path; an archived one frees it.
CREATE UNIQUE INDEX IF NOT EXISTS uq_project_artifacts_active_path
    ON project_artifacts(project_id, path) WHERE archived_at IS NULL;

CREATE TABLE IF NOT EXISTS project_artifact_versions (
    id VARCHAR NOT NULL PRIMARY KEY,
    artifact_id VARCHAR NOT NULL,
    version INTEGER NOT NULL,
    session_id VARCHAR,
    created_at DATETIME NOT NULL,
    CONSTRAINT uq_project_artifact_version UNIQUE (artifact_id, version),
    CONSTRAINT fk_project_artifact_versions_artifact_id FOREIGN KEY (artifact_id)
        REFERENCES project_artifacts(id) ON DELETE CASCADE,
    CONSTRAINT fk_project_artifact_versions_session_id FOREIGN KEY (session_id)
        REFERENCES research_sessions(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS ix_project_artifact_versions_artifact_id
    ON project_artifact_versions(artifact_id);
CREATE INDEX IF NOT EXISTS ix_project_artifact_versions_session_id
    ON project_artifact_versions(session_id);

ALTER TABLE research_sessions ADD COLUMN project_id VARCHAR REFERENCES research_projects(id);
CREATE INDEX IF NOT EXISTS ix_research_sessions_project_id ON research_sessions(project_id);
)sql",
     std::nullopt, true},

    {"2026-06-18-120000-0000_create_project_artifact_outputs",
     R"sql(
CREATE TABLE IF NOT EXISTS project_artifact_outputs (
    id VARCHAR NOT NULL PRIMARY KEY,
    artifact_version_id VARCHAR NOT NULL,
    output_snapshot TEXT,
    thumbnails_json TEXT,
    status VARCHAR NOT NULL CHECK (status IN ('success', 'error')),
    summary TEXT,
    notes_json TEXT,
    created_at DATETIME NOT NULL,
    CONSTRAINT fk_project_artifact_outputs_version_id FOREIGN KEY (artifact_version_id)
        REFERENCES project_artifact_versions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS ix_project_artifact_outputs_artifact_version_id
    ON project_artifact_outputs(artifact_version_id);
)sql",
     std::nullopt, true},

    {"2026-06-24-120000-0000_add_code_to_project_artifact_versions",
     "ALTER TABLE project_artifact_versions ADD COLUMN code TEXT;\n", std::nullopt, true},

    {"2026-06-25-120000-0000_add_content_type_to_artifact_outputs",
     R"sql(
ALTER TABLE project_artifact_outputs ADD COLUMN content_type TEXT;
-- json_extract fails on malformed text, so it only sees snapshots that are valid JSON.
UPDATE project_artifact_outputs
    SET content_type = json_extract(output_snapshot, '$.content_type')
    WHERE content_type IS NULL
      AND output_snapshot IS NOT NULL
      AND (CASE WHEN json_valid(output_snapshot)
                THEN json_extract(output_snapshot, '$.content_type') END)
          IN ('result_flarn_app', 'result_execute_python', 'result_writeup');
)sql",
     std::nullopt, true},

    {"2026-07-06-000001-0000_create_artifact_deployment_table",
     R"sql(
CREATE TABLE IF NOT EXISTS artifact_deployment (
    id VARCHAR NOT NULL PRIMARY KEY,
    artifact_id VARCHAR NOT NULL,
    app_id VARCHAR NOT NULL,
    platform VARCHAR NOT NULL,
    host VARCHAR,
    slug VARCHAR,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_artifact_deployment_artifact_id
    ON artifact_deployment(artifact_id);
CREATE UNIQUE INDEX IF NOT EXISTS uq_artifact_deployment_app_id ON artifact_deployment(app_id);
)sql",
     std::nullopt, true},

    {"2026-07-06-000002-0000_migrate_session_deployment_to_artifact",
     R"sql(
-- One row per artifact: several versions in one session, or a repeated app id, collapse through
-- OR IGNORE on the unique indexes.
INSERT OR IGNORE INTO artifact_deployment
    (id, artifact_id, app_id, platform, host, slug, created_at, updated_at)
SELECT lower(hex(randomblob(16))), pa.id, sd.app_id, sd.platform, sd.host, sd.slug,
       sd.created_at, sd.updated_at
FROM session_deployment sd
JOIN research_steps rs ON rs.id = sd.step_id
JOIN project_artifacts pa
    ON pa.path = (CASE WHEN json_valid(rs.content_json)
                       THEN json_extract(rs.content_json, '$.filename') END)
JOIN project_artifact_versions pav
    ON pav.artifact_id = pa.id AND pav.session_id = rs.session_id;
)sql",
     std::nullopt, true},

    {"2026-07-16-120000-0000_add_change_type_to_artifact_versions",
     R"sql(
ALTER TABLE project_artifact_versions
    ADD COLUMN change_type VARCHAR NOT NULL DEFAULT 'agent_generated';
)sql",
     std::nullopt, true},

    {"2026-08-10-171526-0000_add_artifact_version_events",
     R"sql(
CREATE TABLE IF NOT EXISTS artifact_version_events (
    id VARCHAR NOT NULL PRIMARY KEY,
    artifact_id VARCHAR NOT NULL,
    version_number INTEGER NOT NULL,
    version_id VARCHAR NOT NULL,
    session_id VARCHAR,
    step_id VARCHAR,
    change_type VARCHAR NOT NULL,
    created_at DATETIME NOT NULL,
    CONSTRAINT uq_artifact_version_events_version UNIQUE (artifact_id, version_number),
    CONSTRAINT fk_artifact_version_events_artifact_id FOREIGN KEY (artifact_id)
        REFERENCES project_artifacts(id) ON DELETE CASCADE,
    CONSTRAINT fk_artifact_version_events_version_id FOREIGN KEY (version_id)
        REFERENCES project_artifact_versions(id) ON DELETE CASCADE,
    CONSTRAINT fk_artifact_version_events_session_id FOREIGN KEY (session_id)
        REFERENCES research_sessions(id) ON DELETE SET NULL,
    CONSTRAINT fk_artifact_version_events_step_id FOREIGN KEY (step_id)
        REFERENCES research_steps(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS ix_artifact_version_events_artifact_id
    ON artifact_version_events(artifact_id);
CREATE INDEX IF NOT EXISTS ix_artifact_version_events_version_id
    ON artifact_version_events(version_id);

-- Rows written without foreign keys may point at sessions or artifacts that are gone.
UPDATE project_artifact_versions SET session_id = NULL
    WHERE session_id IS NOT NULL AND session_id NOT IN (SELECT id FROM research_sessions);
DELETE FROM project_artifact_versions
    WHERE artifact_id NOT IN (SELECT id FROM project_artifacts);

CREATE TEMP TABLE tmp_version_backfill AS
    SELECT id AS version_id, artifact_id, version AS version_number, session_id, change_type,
           created_at
    FROM project_artifact_versions;
-- Dropping the old table cascades into the outputs; keep them to put back.
CREATE TEMP TABLE tmp_outputs_backfill AS SELECT * FROM project_artifact_outputs;

CREATE TABLE project_artifact_versions_new (
    id VARCHAR NOT NULL PRIMARY KEY,
    artifact_id VARCHAR NOT NULL,
    session_id VARCHAR,
    code TEXT,
    created_at DATETIME NOT NULL,
    change_type VARCHAR NOT NULL DEFAULT 'agent_generated',
    CONSTRAINT fk_project_artifact_versions_artifact_id FOREIGN KEY (artifact_id)
        REFERENCES project_artifacts(id) ON DELETE CASCADE,
    CONSTRAINT fk_project_artifact_versions_session_id FOREIGN KEY (session_id)
        REFERENCES research_sessions(id) ON DELETE SET NULL
);
INSERT INTO project_artifact_versions_new (id, artifact_id, session_id, code, created_at, change_type)
    SELECT id, artifact_id, session_id, code, created_at, change_type
    FROM project_artifact_versions;
DROP TABLE project_artifact_versions;
ALTER TABLE project_artifact_versions_new RENAME TO project_artifact_versions;
CREATE INDEX IF NOT EXISTS ix_project_artifact_versions_artifact_id
    ON project_artifact_versions(artifact_id);
CREATE INDEX IF NOT EXISTS ix_project_artifact_versions_session_id
    ON project_artifact_versions(session_id);

INSERT INTO artifact_version_events
    (id, artifact_id, version_number, version_id, session_id, step_id, change_type, created_at)
    SELECT lower(hex(randomblob(16))), artifact_id, version_number, version_id, session_id, NULL,
           change_type, created_at
    FROM tmp_version_backfill;
DROP TABLE tmp_version_backfill;

-- Outputs whose version never existed were not removed by the cascade and are still in place;
-- putting them in again would break the primary key and fail this migration on every start.
INSERT INTO project_artifact_outputs
    SELECT * FROM tmp_outputs_backfill
    WHERE id NOT IN (SELECT id FROM project_artifact_outputs);
DROP TABLE tmp_outputs_backfill;
)sql",
     std::nullopt, true},

    {"2026-08-12-000000-0000_add_artifact_version_snapshot_members",
     R"sql(
CREATE TABLE IF NOT EXISTS artifact_version_snapshot_members (
    id VARCHAR NOT NULL PRIMARY KEY,
    parent_version_id VARCHAR NOT NULL REFERENCES project_artifact_versions(id),
    member_artifact_id VARCHAR NOT NULL REFERENCES project_artifacts(id),
    member_version_id VARCHAR NOT NULL REFERENCES project_artifact_versions(id),
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (parent_version_id, member_artifact_id)
);
CREATE INDEX IF NOT EXISTS idx_artifact_version_snapshot_members_parent_version_id
    ON artifact_version_snapshot_members(parent_version_id);
)sql",
     std::nullopt, true},

    {"2026-08-21-000000-0000_add_version_number_to_artifact_deployment",
     "ALTER TABLE artifact_deployment ADD COLUMN version_number INTEGER;\n", std::nullopt, true},
};

}  // namespace

std::span<const EmbeddedMigration> global_migrations() { return kGlobal; }

}  // namespace kestrin::migrations
