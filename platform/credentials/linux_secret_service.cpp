#include "credentials/credential_store.hpp"

#include "utils/logging.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

namespace korvid::credentials {

namespace {

SecretSchema const* schema()
{
    static SecretSchema const value = {
        "org.korvid.Credential",
        SECRET_SCHEMA_NONE,
        {
            { "application", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "name", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

// Takes ownership of a GError and turns it into our error; the text never holds a secret.
Error take_error(GError* error, std::string_view action)
{
    std::string text = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return Error::format("Secret Service {} failed: {}", action, text);
}

// GLib would otherwise try to launch a bus of its own (dbus-launch needs X11) when none is set.
bool session_bus_configured()
{
    if (char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::error_code error;
        return std::filesystem::exists(std::filesystem::path(runtime) / "bus", error);
    }
    return false;
}

}

SecretServiceCredentialStore::SecretServiceCredentialStore(std::string application)
    : m_application(std::move(application))
{
}

Result<void> SecretServiceCredentialStore::probe()
{
    if (!session_bus_configured())
        return Error("no D-Bus session bus");
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service)
        return take_error(error, "connection");
    g_object_unref(service);
    // A service that is only a name on the bus answers no calls; a lookup shows it is alive.
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "application", "korvid-probe",
        "name", "probe", nullptr);
    if (error)
        return take_error(error, "lookup");
    if (secret)
        secret_password_free(secret);
    return {};
}

namespace {

// The label of a created collection. gnome-keyring makes a new collection's identifier from its
// label, and the collection "login" is the one a desktop login unlocks with the user's password,
// so a key stored there is there, and unlocked, at the next login.
constexpr char kNewCollectionLabel[] = "login";

// The collection the alias "default" names; one is created under that alias when there is none
// (a fresh gnome-keyring has no collection at all). Creating asks the service's prompter for the
// new collection's password; a dismissed prompt or a service that cannot prompt fails here.
Result<SecretCollection*> default_collection(SecretService* service)
{
    GError* error = nullptr;
    SecretCollection* collection
        = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error)
        return take_error(error, "collection lookup");
    if (collection && secret_collection_get_locked(collection)) {
        // A locked collection takes no item; unlocking asks the user for its password.
        GList* objects = g_list_append(nullptr, collection);
        secret_service_unlock_sync(service, objects, nullptr, nullptr, &error);
        g_list_free(objects);
        if (error) {
            g_object_unref(collection);
            return take_error(error, "unlock");
        }
    }
    if (collection)
        return collection;
    log::info(kLogTarget, "The Secret Service has no default collection; creating one");
    collection = secret_collection_create_sync(service, kNewCollectionLabel, SECRET_COLLECTION_DEFAULT,
        SECRET_COLLECTION_CREATE_NONE, nullptr, &error);
    if (!collection || error)
        return take_error(error, "creation of the default collection");
    return collection;
}

}

bool SecretServiceCredentialStore::is_persistent() const
{
    std::lock_guard guard(m_unkept_lock);
    return m_unkept.empty();
}

Result<void> SecretServiceCredentialStore::store(std::string_view name, std::string_view secret)
{
    auto kept = store_in_keyring(name, secret);
    std::lock_guard guard(m_unkept_lock);
    if (kept) {
        if (auto found = m_unkept.find(name); found != m_unkept.end())
            m_unkept.erase(found);
        return {};
    }
    // Neither lost nor written anywhere else: the key works until Korvid quits, and the store
    // now says so.
    log::warn(kLogTarget, "The keyring could not keep {} ({}); it is kept in memory until Korvid quits", name,
        kept.error().message());
    m_unkept.insert_or_assign(std::string(name), std::string(secret));
    return {};
}

Result<void> SecretServiceCredentialStore::store_in_keyring(std::string_view name, std::string_view secret)
{
    std::string const name_text(name);
    std::string const label = fmt::format("{} credential {}", m_application, name_text);
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service)
        return take_error(error, "connection");
    auto collection = default_collection(service);
    if (collection.is_error()) {
        g_object_unref(service);
        return collection.error();
    }
    GHashTable* attributes = secret_attributes_build(schema(), "application", m_application.c_str(), "name",
        name_text.c_str(), nullptr);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    SecretItem* item = secret_item_create_sync(*collection, schema(), attributes, label.c_str(), value,
        SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(*collection);
    g_object_unref(service);
    if (!item || error)
        return take_error(error, "store");
    g_object_unref(item);
    return {};
}

Result<std::optional<std::string>> SecretServiceCredentialStore::lookup(std::string_view name)
{
    {
        std::lock_guard guard(m_unkept_lock);
        if (auto found = m_unkept.find(name); found != m_unkept.end())
            return std::optional<std::string>(found->second);
    }
    std::string const name_text(name);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "application", m_application.c_str(),
        "name", name_text.c_str(), nullptr);
    if (error)
        return take_error(error, "lookup");
    if (!secret)
        return std::optional<std::string>();
    std::optional<std::string> value { std::string(secret) };
    secret_password_free(secret);
    return value;
}

Result<void> SecretServiceCredentialStore::remove(std::string_view name)
{
    {
        std::lock_guard guard(m_unkept_lock);
        if (auto found = m_unkept.find(name); found != m_unkept.end())
            m_unkept.erase(found);
    }
    std::string const name_text(name);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "application", m_application.c_str(), "name",
        name_text.c_str(), nullptr);
    if (error)
        return take_error(error, "removal");
    return {};
}

Result<bool> SecretServiceCredentialStore::holds(std::string_view name)
{
    {
        std::lock_guard guard(m_unkept_lock);
        if (m_unkept.contains(name))
            return true;
    }
    std::string const name_text(name);
    GError* error = nullptr;
    // Neither unlocks nor loads a secret: asking whether a key is there never prompts.
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "application",
        m_application.c_str(), "name", name_text.c_str(), nullptr);
    if (error) {
        g_list_free_full(items, g_object_unref);
        return take_error(error, "search");
    }
    bool const found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    return found;
}

std::shared_ptr<CredentialStore> open_platform_credential_store()
{
    if (auto probed = SecretServiceCredentialStore::probe(); probed.is_error()) {
        log::warn(kLogTarget, "No Secret Service answers ({}); API keys are kept in memory for this run only",
            probed.error().message());
        return std::make_shared<MemoryCredentialStore>();
    }
    return std::make_shared<SecretServiceCredentialStore>();
}

}
