#include "migrations/project_migrations.hpp"

namespace kestrin::migrations {
namespace {

constexpr EmbeddedMigration kProject[] = {
    {"2026-01-22-200628-0000_create_component_metadata_table",
     R"sql(
CREATE TABLE IF NOT EXISTS component_metadata (
    id VARCHAR NOT NULL PRIMARY KEY,
    preview_version_id VARCHAR,
    "key" VARCHAR NOT NULL UNIQUE,
    type VARCHAR NOT NULL,
    code_path VARCHAR NOT NULL DEFAULT '',
    working_code VARCHAR NOT NULL DEFAULT '',
    working_prompt VARCHAR NOT NULL DEFAULT '',
    generation_status VARCHAR NOT NULL DEFAULT 'idle'
);
CREATE INDEX IF NOT EXISTS idx_component_metadata_key ON component_metadata("key");
CREATE INDEX IF NOT EXISTS idx_component_metadata_type ON component_metadata(type);
CREATE INDEX IF NOT EXISTS idx_component_metadata_status ON component_metadata(generation_status);
)sql",
     std::nullopt, true},

    {"2026-01-22-200645-0000_create_component_version_table",
     R"sql(
CREATE TABLE IF NOT EXISTS component_version (
    id VARCHAR NOT NULL PRIMARY KEY,
    edit_id VARCHAR NOT NULL,
    order_number INTEGER NOT NULL,
    component_id VARCHAR NOT NULL,
    project_id VARCHAR NOT NULL,
    code VARCHAR NOT NULL DEFAULT '',
    prompt VARCHAR NOT NULL DEFAULT '',
    spec VARCHAR NOT NULL DEFAULT '',
    name VARCHAR NOT NULL,
    edit_type VARCHAR NOT NULL,
    label VARCHAR,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL,
    code_updated_at DATETIME,
    CONSTRAINT uq_edit_component UNIQUE (edit_id, component_id),
    CONSTRAINT uq_component_version UNIQUE (component_id, order_number)
);
CREATE INDEX IF NOT EXISTS ix_component_version_edit_id ON component_version(edit_id);
CREATE INDEX IF NOT EXISTS ix_component_version_component_id ON component_version(component_id);
CREATE INDEX IF NOT EXISTS ix_component_version_order_number ON component_version(order_number);
CREATE INDEX IF NOT EXISTS ix_component_version_project_id ON component_version(project_id);
)sql",
     std::nullopt, true},

    {"2026-01-22-200702-0000_create_deployment_table",
     R"sql(
CREATE TABLE IF NOT EXISTS deployment (
    id VARCHAR NOT NULL PRIMARY KEY,
    app_id VARCHAR NOT NULL UNIQUE,
    platform VARCHAR NOT NULL,
    host VARCHAR,
    slug VARCHAR,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_deployment_app_id ON deployment(app_id);
CREATE INDEX IF NOT EXISTS idx_deployment_created_at ON deployment(created_at DESC);
)sql",
     std::nullopt, true},

    {"2026-01-22-200802-0000_create_packages_table",
     R"sql(
CREATE TABLE IF NOT EXISTS packages (
    id VARCHAR NOT NULL PRIMARY KEY,
    project_id VARCHAR NOT NULL UNIQUE,
    custom_packages TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_packages_project_id ON packages(project_id);
)sql",
     std::nullopt, true},

    {"2026-02-05-205632-0000_create_chart_suggestion_tables",
     R"sql(
CREATE TABLE IF NOT EXISTS chart_suggestion (
    id VARCHAR NOT NULL PRIMARY KEY,
    prompt VARCHAR,
    category VARCHAR,
    display_order INTEGER,
    created_at DATETIME NOT NULL
);
CREATE TABLE IF NOT EXISTS component_suggestion_link (
    id VARCHAR NOT NULL PRIMARY KEY,
    component_id VARCHAR NOT NULL,
    suggestion_id VARCHAR NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_component_suggestion_link_component
    ON component_suggestion_link(component_id);
CREATE INDEX IF NOT EXISTS idx_component_suggestion_link_suggestion
    ON component_suggestion_link(suggestion_id);
)sql",
     std::nullopt, true},
};

}  // namespace

std::span<const EmbeddedMigration> project_migrations() { return kProject; }

}  // namespace kestrin::migrations
