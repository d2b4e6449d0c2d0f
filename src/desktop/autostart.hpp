#pragma once
// Start at login through the XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/com.halvorn.corvane.desktop.desktop). The entry
// counts as on when it exists, has an Exec line, and is neither Hidden=true nor
// X-GNOME-Autostart-enabled=false.

#include <filesystem>
#include <string>
#include <string_view>

#include <corvane/result.hpp>

namespace corvane {

// One argument of an Exec line, quoted as the Desktop Entry rules ask: in
// double quotes when it holds a reserved character, with `"`, `` ` ``, `$`
// and `\` escaped inside, and every `%` doubled.
std::string desktop_exec_quote(std::string_view arg);

class Autostart {
  public:
    explicit Autostart(std::filesystem::path entry) : entry_(std::move(entry)) {}

    Result<bool> is_enabled() const;
    // Writes the entry for `program` with "--autostart" under ".part", then renames it.
    Result<void> enable(const std::string& program) const;
    // Removes the entry; an entry that is not there is already off.
    Result<void> disable() const;

    const std::filesystem::path& entry() const { return entry_; }

  private:
    std::filesystem::path entry_;
};

}  // namespace corvane
