#include "api/interface_records.h"

#include "base/json_writer.h"

namespace mvr {

using J = nlohmann::ordered_json;

UserInfo user_info_from(const MeResponse& me) { return UserInfo{me.email, me.nome, me.tenant_id, me.tenant_slug}; }

J json_value(const UserInfo& r) {
    J j = J::object();
    j["email"] = r.email;
    j["nome"] = optional_value(r.nome);
    j["tenant_id"] = r.tenant_id ? J(r.tenant_id->to_string()) : J(nullptr);
    j["tenant_slug"] = optional_value(r.tenant_slug);
    return j;
}

J json_value(const JobRow& r) {
    J j = J::object();
    j["codice"] = r.codice;
    j["job_id"] = r.job_id;
    j["form_nome"] = r.form_nome;
    j["stato"] = r.stato;
    j["file_count"] = r.file_count;
    j["updated_at"] = r.updated_at;
    j["folder"] = optional_value(r.folder);
    return j;
}

J json_value(const CollisionItem& r) {
    J j = J::object();
    j["filename"] = r.filename;
    j["path"] = r.path;
    return j;
}

J json_value(const PartnerOutputRow& r) {
    J j = J::object();
    j["job_output_file_id"] = r.job_output_file_id;
    j["job_id"] = r.job_id;
    j["codice"] = optional_value(r.codice);
    j["partner_nome"] = optional_value(r.partner_nome);
    j["tipo"] = r.tipo;
    j["filename"] = r.filename;
    j["local_path"] = r.local_path;
    j["caricato_at"] = r.caricato_at;
    j["scaricato_at"] = r.scaricato_at;
    return j;
}

J json_value(const UpdateInfo& r) {
    J j = J::object();
    j["version"] = r.version;
    j["notes"] = optional_value(r.notes);
    return j;
}

J json_value(const MirrorProgress& r) {
    J j = J::object();
    j["downloaded"] = r.downloaded;
    j["processed"] = r.processed;
    return j;
}

J json_value(const std::optional<UserInfo>& r) { return r ? json_value(*r) : J(nullptr); }

namespace {
template <typename T>
J list_value(const std::vector<T>& rows) {
    J a = J::array();
    for (const auto& r : rows) a.push_back(json_value(r));
    return a;
}
}  // namespace

J json_value(const std::vector<JobRow>& rows) { return list_value(rows); }
J json_value(const std::vector<CollisionItem>& rows) { return list_value(rows); }
J json_value(const std::vector<PartnerOutputRow>& rows) { return list_value(rows); }

std::string write_json(const UserInfo& r) { return dump_compact(json_value(r)); }
std::string write_json(const JobRow& r) { return dump_compact(json_value(r)); }
std::string write_json(const CollisionItem& r) { return dump_compact(json_value(r)); }
std::string write_json(const PartnerOutputRow& r) { return dump_compact(json_value(r)); }
std::string write_json(const UpdateInfo& r) { return dump_compact(json_value(r)); }
std::string write_json(const MirrorProgress& r) { return dump_compact(json_value(r)); }
std::string write_json(const std::optional<UserInfo>& r) { return dump_compact(json_value(r)); }
std::string write_json(const std::vector<JobRow>& rows) { return dump_compact(json_value(rows)); }
std::string write_json(const std::vector<CollisionItem>& rows) { return dump_compact(json_value(rows)); }
std::string write_json(const std::vector<PartnerOutputRow>& rows) { return dump_compact(json_value(rows)); }

}  // namespace mvr
