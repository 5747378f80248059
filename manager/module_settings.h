// The module's own settings, read at start-up from a small INI file beside
// networkstorage.xml. Today it holds one key, defaultSharePassword: the
// password reported to the host for every Samba volume. Its value is never
// logged and never written into networkstorage.xml.
#ifndef NK_MANAGER_MODULE_SETTINGS_H
#define NK_MANAGER_MODULE_SETTINGS_H

namespace nk {

// The settings file, in the host's working directory.
constexpr const char kSettingsFileName[] = "networkstorage.ini";

// Reads the settings file and applies every setting it holds. A missing file
// or key keeps the built-in default; an unreadable file is logged and ignored.
void LoadModuleSettings();

}  // namespace nk

#endif
