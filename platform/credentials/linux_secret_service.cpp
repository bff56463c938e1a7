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

Result<void> SecretServiceCredentialStore::store(std::string_view name, std::string_view secret)
{
    std::string const name_text(name);
    std::string const secret_text(secret);
    std::string const label = fmt::format("{} credential {}", m_application, name_text);
    GError* error = nullptr;
    gboolean const stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
        secret_text.c_str(), nullptr, &error, "application", m_application.c_str(), "name", name_text.c_str(),
        nullptr);
    if (!stored || error)
        return take_error(error, "store");
    return {};
}

Result<std::optional<std::string>> SecretServiceCredentialStore::lookup(std::string_view name)
{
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
    std::string const name_text(name);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "application", m_application.c_str(), "name",
        name_text.c_str(), nullptr);
    if (error)
        return take_error(error, "removal");
    return {};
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
