// Generic credentials kept in the desktop's Secret Service (org.freedesktop.secrets),
// one item per target name in the default collection. The secret travels over an
// encrypted session and never touches a file of ours.

#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>

namespace mvr::platform {
namespace {

// One string attribute, "target", identifies an item, and a null name ends the attribute list.
// With no flags, lookups also match this schema's name, so items saved under another schema are
// not found even when they have the same target.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.mevrano.fetchwell.GenericCredential",
        SECRET_SCHEMA_NONE,
        {
            {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

// These deleters let every early return below release its GError, attribute table, service or
// value.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ServiceUnref {
    void operator()(SecretService* s) const { g_object_unref(s); }
};
using ServicePtr = std::unique_ptr<SecretService, ServiceUnref>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Failures that mean nobody answers for the Secret Service on the session bus.
bool is_unreachable(const GError* e) {
    // Covers both a bus name that nobody owns or that fails to activate, and a bus that is missing
    // or disconnected.
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_UNKNOWN_OBJECT: return true;
            default: return false;
        }
    }
    // A closed connection counts as unreachable too.
    return e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CLOSED;
}

CredentialError from_gerror(const GError* e, CredentialFailure failure) {
    // GError's message can be null, so a fixed text is used instead, which keeps text non-empty.
    return CredentialError{failure, static_cast<std::int64_t>(e->code),
                           e->message ? std::string(e->message) : std::string("Secret Service error")};
}

CredentialError from_gerror(const GError* e) {
    // The one-argument form classifies the error. Errors that mean the service is unreachable
    // become NoSuchStorage, and all others become Other.
    return from_gerror(e, is_unreachable(e) ? CredentialFailure::NoSuchStorage : CredentialFailure::Other);
}

// The shared connection to the Secret Service with an open session. Any failure to reach
// it, including the absence of a session bus, means the storage cannot be accessed.
CredentialStatus connect(ServicePtr& out) {
    GError* raw = nullptr;
    // libsecret returns a shared service object with a new reference. ServicePtr drops that
    // reference when the caller's pointer goes out of scope.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr err(raw);
    if (!service) {
        if (err) return from_gerror(err.get(), CredentialFailure::NoSuchStorage);
        return CredentialError{CredentialFailure::NoSuchStorage, 0, "Secret Service not available"};
    }
    // The service is handed to out before the encryption check, so the caller's ServicePtr
    // releases it even on that failure.
    out.reset(service);
    // libsecret falls back to a plain session when the service offers no encryption;
    // secrets are not sent that way.
    const gchar* algorithms = secret_service_get_session_algorithms(service);
    if (!algorithms || std::strcmp(algorithms, "plain") == 0)
        return CredentialError{CredentialFailure::Other, 0, "Secret Service offers no encrypted session"};
    return std::nullopt;
}

AttributesPtr attributes_for(const std::string& target_name) {
    // The table borrows the text; it lives no longer than the call that uses it.
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(t, const_cast<char*>("target"), const_cast<char*>(target_name.c_str()));
    return AttributesPtr(t);
}

// Secret Service texts are UTF-8 strings without NUL.
bool usable_text(const std::string& s) {
    // Rejects both an embedded NUL, which C strings would cut off, and invalid UTF-8.
    return s.find('\0') == std::string::npos && g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

CredentialError invalid_parameter() {
    return CredentialError{CredentialFailure::Other, G_IO_ERROR_INVALID_ARGUMENT, "Invalid target name"};
}

}  // namespace

CredentialStatus write_generic_credential(const GenericCredential& credential) {
    // Bad names are rejected before any bus connection, so they fail with Other even when the
    // service is down.
    if (credential.target_name.empty() || !usable_text(credential.target_name)) return invalid_parameter();
    ServicePtr service;
    if (auto failed = connect(service)) return failed;

    // Passing the explicit length keeps embedded zero bytes. An empty blob stores an empty secret.
    ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(credential.blob.data()),
                                    static_cast<gssize>(credential.blob.size()), "application/octet-stream"));
    AttributesPtr attrs = attributes_for(credential.target_name);
    GError* raw = nullptr;
    // The label is the target name. Storing into the default collection updates an existing item
    // that has the same attributes, which is how a second write replaces the first.
    gboolean stored = secret_service_store_sync(service.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                credential.target_name.c_str(), value.get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (!stored) {
        if (err) return from_gerror(err.get());
        return CredentialError{CredentialFailure::Other, 0, "Secret Service did not store the item"};
    }
    return std::nullopt;
}

CredentialStatus read_generic_credential(const std::string& target_name, std::vector<std::uint8_t>& blob) {
    // Cleared first, so blob ends up empty on every failure as well as for an empty secret.
    blob.clear();
    if (target_name.empty() || !usable_text(target_name)) return invalid_parameter();
    ServicePtr service;
    if (auto failed = connect(service)) return failed;

    AttributesPtr attrs = attributes_for(target_name);
    GError* raw = nullptr;
    // The lookup returns null with no error when nothing matches. That case is told apart from a
    // real failure below.
    ValuePtr value(secret_service_lookup_sync(service.get(), schema(), attrs.get(), nullptr, &raw));
    ErrorPtr err(raw);
    if (err) return from_gerror(err.get());
    if (!value) return CredentialError{CredentialFailure::NotFound, 0, "Element not found"};
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    // The bytes are copied out before value releases the secret.
    if (data && length > 0)
        blob.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
    return std::nullopt;
}

CredentialStatus delete_generic_credential(const std::string& target_name) {
    if (target_name.empty() || !usable_text(target_name)) return invalid_parameter();
    ServicePtr service;
    if (auto failed = connect(service)) return failed;

    AttributesPtr attrs = attributes_for(target_name);
    GError* raw = nullptr;
    // This returns false with no error when no item matched, and that is reported as NotFound.
    gboolean removed = secret_service_clear_sync(service.get(), schema(), attrs.get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return from_gerror(err.get());
    if (!removed) return CredentialError{CredentialFailure::NotFound, 0, "Element not found"};
    return std::nullopt;
}

}  // namespace mvr::platform
