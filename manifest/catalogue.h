#pragma once
// The shell's permission catalogue: for each of its built-in services, the permissions that
// allow or deny its commands to web content, and the service's default set.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mvr::manifest {

struct Permission {
    std::string permission_id;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    std::optional<std::string> permission_description;
    std::optional<std::vector<nlohmann::json>> scope_allow;
    std::optional<std::vector<nlohmann::json>> scope_deny;
    std::optional<std::vector<std::uint8_t>> target_platforms;
    std::optional<std::uint64_t> permission_version;
};

struct PermissionSet {
    std::string set_id;
    std::string set_description;
    // Permission identifiers of the same manifest, or "<service>:<set>" of another one;
    // the stored order is kept.
    std::vector<std::string> set_members;
};

struct ServiceManifest {
    std::optional<PermissionSet> default_set;
    std::optional<nlohmann::json> global_scope_schema;
    std::map<std::string, Permission> permission_map;
    std::map<std::string, PermissionSet> set_map;
};

// Keyed by service key ("core", "core:app", "dialog", ...), byte-wise order.
using PermissionCatalogue = std::map<std::string, ServiceManifest>;

PermissionCatalogue build_permission_catalogue();

}  // namespace mvr::manifest
