// The two pyproject.toml templates of the environments the backend makes, and their package
// lists: the project template (classic projects and data views, 20 pinned requirements) and the
// research template (research sessions and projects: 18 base packages and the four that agent
// sessions need, which the agent can never remove). Both point uv's find-links at the folder
// that holds the studio's own wheels. Files are written with LF line ends.
//
// Thread-safety: pure functions and constants.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/env_data.hpp"

namespace kestrin::environments {

inline constexpr std::array<std::string_view, 20> DEFAULT_PROJECT_DEPENDENCIES = {
    "flarn-design-kit==3.0.0",
    "flarn-embedded==3.0.1",
    "vexora>=6.5.0,<7",
    "flarn~=4.4.0",
    "flarn-ag-grid>=32.3.1",
    "gunicorn>=23.0.0",
    "waitress==3.0.2",
    "pandas>=2.2.3",
    "numpy>=1.23.0",
    "pyarrow>=19.0.0,<20.0.0",
    "openpyxl>=3.0.0",
    "statsmodels>=0.14.0",
    "flask-caching>=2.3.1",
    "opentelemetry-api>=1.20.0",
    "opentelemetry-sdk>=1.20.0",
    "opentelemetry-exporter-otlp-proto-http>=1.20.0",
    "pytz>=2025.2",
    "tzcron>=1.0.0",
    "setuptools>=82.0.0",
    "psutil>=5.9.0",
};

inline constexpr std::array<std::string_view, 18> RESEARCH_BASE_PACKAGES = {
    "pandas",         "numpy",  "scipy",           "requests",        "httpx",        "sqlalchemy",
    "beautifulsoup4", "lxml",   "pyarrow",         "python-calamine", "scikit-learn", "duckdb",
    "statsmodels",    "polars", "psycopg2-binary", "pymysql",         "pyodbc",       "boto3",
};

// The packages agent sessions need; the agent's removals refuse them.
inline constexpr std::array<std::string_view, 4> REQUIRED_PACKAGES = {
    "flarn~=4.4.0", "flarn-embedded==3.0.1", "pictrel", "vexora>=6.5.0,<7"};

// The research list: the base packages, then the required ones.
std::vector<std::string> research_requirements();

// The 20 texts of DEFAULT_PROJECT_DEPENDENCIES, compared as exact strings.
std::set<std::string> base_requirements_set();

// "[" LF, then each item in double quotes on a line of its own indented by four blanks, with a
// comma after every item but the last, then "]". Items are written as they stand.
std::string format_toml_string_array(const std::vector<std::string>& items);

// A TOML basic string: the text in double quotes, with backslash, double quote and control
// characters escaped.
std::string toml_basic_string(std::string_view text);

// The find-links folder: the resources folder, made absolute against the working folder,
// joined with "resources"; the empty text when that path is not valid Unicode.
std::string find_links_folder(const std::string& resources_path);

// The whole pyproject.toml of an environment of `kind` whose wheels come from `find_links`, its
// dependencies the template's followed by `extra_dependencies` (written as they stand).
std::string render_pyproject(metadata::EnvType kind, const std::string& find_links,
                             const std::vector<std::string>& extra_dependencies = {});

}  // namespace kestrin::environments
