/*
 * Turns the records sent to the web interface into ordered JSON values and compact text. Each
 * record type has a json::Described specialization that gives its name and a field list, where
 * each entry ties a member pointer to a rule such as Text, U64 or Nullable<...>.
 * json::RecordRule<T>::write walks that list to build the object, so keys come out in list order
 * and not in member order. The json_value overloads call it, the vector overloads wrap each row in
 * an array, and write_json passes the value to dump_compact.
 */
#include "api/interface_records.h"

#include "base/json_record.h"
#include "base/json_writer.h"

namespace mvr {

using J = nlohmann::ordered_json;

// Copies the four user fields of the me reply. tenant_id stays a parsed Uuid, so whatever form the
// backend sent, it is written canonical.
UserInfo user_info_from(const MeResponse& me) { return UserInfo{me.email, me.nome, me.tenant_id, me.tenant_slug}; }

}  // namespace mvr

namespace mvr::json {

template <>
struct Described<UserInfo> {
    using T = UserInfo;
    static constexpr const char* name = "UserInfo";
    // A Nullable field is written as null when empty, and a plain Text field is always written as
    // a string.
    static constexpr RecordField<T> fields[] = {
        field<&T::email, Text>("email"),
        field<&T::nome, Nullable<Text>>("nome"),
        field<&T::tenant_id, Nullable<UuidText>>("tenant_id"),
        field<&T::tenant_slug, Nullable<Text>>("tenant_slug"),
    };
};

template <>
struct Described<JobRow> {
    using T = JobRow;
    static constexpr const char* name = "JobRow";
    // file_count goes through U64, so the full unsigned range is written; the interface test
    // checks UINT64_MAX.
    static constexpr RecordField<T> fields[] = {
        field<&T::codice, Text>("codice"),           field<&T::job_id, Text>("job_id"),
        field<&T::form_nome, Text>("form_nome"),     field<&T::stato, Text>("stato"),
        field<&T::file_count, U64>("file_count"),    field<&T::updated_at, Text>("updated_at"),
        field<&T::folder, Nullable<Text>>("folder"),
    };
};

template <>
struct Described<CollisionItem> {
    using T = CollisionItem;
    static constexpr const char* name = "CollisionItem";
    static constexpr RecordField<T> fields[] = {
        field<&T::filename, Text>("filename"),
        field<&T::path, Text>("path"),
    };
};

template <>
struct Described<PartnerOutputRow> {
    using T = PartnerOutputRow;
    static constexpr const char* name = "PartnerOutputRow";
    // codice and partner_nome are the only nullable members here; every other field is written as
    // a string.
    static constexpr RecordField<T> fields[] = {
        field<&T::job_output_file_id, Text>("job_output_file_id"),
        field<&T::job_id, Text>("job_id"),
        field<&T::codice, Nullable<Text>>("codice"),
        field<&T::partner_nome, Nullable<Text>>("partner_nome"),
        field<&T::tipo, Text>("tipo"),
        field<&T::filename, Text>("filename"),
        field<&T::local_path, Text>("local_path"),
        field<&T::caricato_at, Text>("caricato_at"),
        field<&T::scaricato_at, Text>("scaricato_at"),
    };
};

template <>
struct Described<UpdateInfo> {
    using T = UpdateInfo;
    static constexpr const char* name = "UpdateInfo";
    static constexpr RecordField<T> fields[] = {
        field<&T::version, Text>("version"),
        field<&T::notes, Nullable<Text>>("notes"),
    };
};

// Written "downloaded" first, as the page has always had it.
template <>
struct Described<MirrorProgress> {
    using T = MirrorProgress;
    static constexpr const char* name = "MirrorProgress";
    // The list order sets the key order, not the struct, which declares processed first:
    // MirrorProgress{7, 2} is written as downloaded 2, then processed 7.
    static constexpr RecordField<T> fields[] = {
        field<&T::downloaded, U64>("downloaded"),
        field<&T::processed, U64>("processed"),
    };
};

}  // namespace mvr::json

namespace mvr {

J json_value(const UserInfo& r) { return json::RecordRule<UserInfo>::write(r); }
J json_value(const JobRow& r) { return json::RecordRule<JobRow>::write(r); }
J json_value(const CollisionItem& r) { return json::RecordRule<CollisionItem>::write(r); }
J json_value(const PartnerOutputRow& r) { return json::RecordRule<PartnerOutputRow>::write(r); }
J json_value(const UpdateInfo& r) { return json::RecordRule<UpdateInfo>::write(r); }
J json_value(const MirrorProgress& r) { return json::RecordRule<MirrorProgress>::write(r); }

// An absent user is written as a bare JSON null, not as an empty object.
J json_value(const std::optional<UserInfo>& r) { return r ? json_value(*r) : J(nullptr); }

namespace {
// Each row goes through its own json_value overload; an empty vector gives [].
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

// The interface test expects write_json to replace invalid UTF-8 bytes rather than throw.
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
