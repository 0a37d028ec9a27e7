#pragma once
// Records sent to the web interface as command results and event payloads (written only).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/backend_records.h"
#include "api/uuid.h"

namespace mvr {

// The signed-in user.
struct UserInfo {
    std::string email;
    std::optional<std::string> nome;
    std::optional<Uuid> tenant_id;
    std::optional<std::string> tenant_slug;
    bool operator==(const UserInfo&) const = default;
};
UserInfo user_info_from(const MeResponse& me);

// One job of the job list.
struct JobRow {
    std::string codice;     // "—" when the job's files carry none
    std::string job_id;     // canonical UUID text
    std::string form_nome;  // "—" when none
    std::string stato;      // "—" when none
    uint64_t file_count = 0;
    std::string updated_at;  // latest file time, the backend's text
    std::optional<std::string> folder;
    bool operator==(const JobRow&) const = default;
};

// A file not written because a different file of the same name lies at its place.
struct CollisionItem {
    std::string filename;
    std::string path;
    bool operator==(const CollisionItem&) const = default;
};

// One recorded partner output.
struct PartnerOutputRow {
    std::string job_output_file_id;
    std::string job_id;
    std::optional<std::string> codice;
    std::optional<std::string> partner_nome;
    std::string tipo;
    std::string filename;
    std::string local_path;
    std::string caricato_at;
    std::string scaricato_at;
    bool operator==(const PartnerOutputRow&) const = default;
};

// Payload of update:available.
struct UpdateInfo {
    std::string version;
    std::optional<std::string> notes;
    bool operator==(const UpdateInfo&) const = default;
};

// Payload of mirror:progress; written as "downloaded" then "processed".
struct MirrorProgress {
    uint64_t processed = 0;
    uint64_t downloaded = 0;
    bool operator==(const MirrorProgress&) const = default;
};

// JSON values (members in order, none as null) and their compact texts.
nlohmann::ordered_json json_value(const UserInfo& r);
nlohmann::ordered_json json_value(const JobRow& r);
nlohmann::ordered_json json_value(const CollisionItem& r);
nlohmann::ordered_json json_value(const PartnerOutputRow& r);
nlohmann::ordered_json json_value(const UpdateInfo& r);
nlohmann::ordered_json json_value(const MirrorProgress& r);
nlohmann::ordered_json json_value(const std::optional<UserInfo>& r);  // null when none
nlohmann::ordered_json json_value(const std::vector<JobRow>& rows);
nlohmann::ordered_json json_value(const std::vector<CollisionItem>& rows);
nlohmann::ordered_json json_value(const std::vector<PartnerOutputRow>& rows);

std::string write_json(const UserInfo& r);
std::string write_json(const JobRow& r);
std::string write_json(const CollisionItem& r);
std::string write_json(const PartnerOutputRow& r);
std::string write_json(const UpdateInfo& r);
std::string write_json(const MirrorProgress& r);
std::string write_json(const std::optional<UserInfo>& r);
std::string write_json(const std::vector<JobRow>& rows);
std::string write_json(const std::vector<CollisionItem>& rows);
std::string write_json(const std::vector<PartnerOutputRow>& rows);

}  // namespace mvr
