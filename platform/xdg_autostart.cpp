/*
 * Reads, writes and removes desktop entries, and converts between arguments and an Exec value.
 * Files come in through read_regular_file with a size cap, and GLib parses them, except in
 * entry_without_command, which edits the raw lines. write_entry changes the parsed entry in
 * memory, writes it to a temporary file and renames that over the old one, so a reader finds
 * either the old text or the new. The quoting here is separate from the key file's own escaping,
 * which GLib adds and removes.
 */
#include "platform/xdg_autostart.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

#include "platform/paths.hpp"
#include "platform/regular_file.hpp"

namespace plat::xdg_autostart {
namespace {

constexpr const char* kGroup = "Desktop Entry";

// An entry is a few hundred bytes; anything this big is not one.
constexpr std::size_t kMaxEntryBytes = 1024 * 1024;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Loads the entry through the non-blocking reader: GLib's own loader would hang on a FIFO.
bool load_key_file(GKeyFile* kf, const std::filesystem::path& path) {
  auto text = read_regular_file(path, kMaxEntryBytes);
  if (!text.ok()) return false;
  const std::string& data = text.value();
  // Comments are kept so that write_entry can write them back.
  return g_key_file_load_from_data(kf, data.data(), data.size(), G_KEY_FILE_KEEP_COMMENTS, nullptr) != FALSE;
}

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace

std::filesystem::path user_dir() { return roaming_dir().value_or(nowhere_dir()) / "autostart"; }

std::filesystem::path machine_dir() {
  std::string dirs = env_or_empty("XDG_CONFIG_DIRS");
  std::string first = dirs.substr(0, dirs.find(':'));
  // Unset, empty or relative gives the default: "/a:/b" leads to /a/autostart, ":/b" to
  // /etc/xdg/autostart.
  if (first.empty() || first[0] != '/') first = "/etc/xdg";
  return std::filesystem::path(first) / "autostart";
}

std::filesystem::path entry_path(const std::filesystem::path& dir, const std::string& name) {
  return dir / (name + ".desktop");
}

std::string quote_exec_argument(const std::string& argument) {
  std::string out = "\"";
  for (char c : argument) {
    // The argument a$b 5% comes out as "a\$b 5%%", quotes included.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::vector<std::string>> split_exec(const std::string& exec) {
  std::vector<std::string> args;
  std::string current;
  // in_arg is kept apart from current so that an empty pair of quotes still yields an empty
  // argument.
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '\\') {
        if (i + 1 >= exec.size()) return std::nullopt;
        char n = exec[++i];
        // Inside quotes a backslash may stand only before these four; before anything else the
        // whole value is rejected.
        if (n != '"' && n != '`' && n != '$' && n != '\\') return std::nullopt;
        current += n;
      } else if (c == '"') {
        quoted = false;
      } else if (c == '%') {
        // A doubled percent sign gives one. A single one is kept, so a field code such as %u comes
        // through unchanged.
        if (i + 1 < exec.size() && exec[i + 1] == '%') ++i;
        current += '%';
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_arg) args.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is emptied before the next argument.
      current.clear();
      in_arg = false;
    } else if (c == '"') {
      quoted = true;
      in_arg = true;
    } else if (c == '%') {
      if (i + 1 < exec.size() && exec[i + 1] == '%') ++i;
      current += '%';
      in_arg = true;
    } else {
      // Quoted and bare pieces without space between them join: a"b c"d is the single argument ab
      // cd. A backslash outside quotes is an ordinary character.
      current += c;
      in_arg = true;
    }
  }
  if (quoted) return std::nullopt;
  if (in_arg) args.push_back(std::move(current));
  return args;
}

std::optional<Entry> read_entry(const std::filesystem::path& path) {
  GKeyFile* kf = g_key_file_new();
  if (!load_key_file(kf, path)) {
    g_key_file_free(kf);
    return std::nullopt;
  }
  Entry entry;
  if (gchar* exec = g_key_file_get_string(kf, kGroup, "Exec", nullptr)) {
    entry.exec = exec;
    g_free(exec);
  }
  // GLib returns FALSE both for a false value and for a missing or malformed one; only the error
  // tells them apart, and then the default given by the caller applies.
  auto boolean = [&](const char* key) -> std::optional<bool> {
    GError* e = nullptr;
    gboolean v = g_key_file_get_boolean(kf, kGroup, key, &e);
    if (e) {
      g_clear_error(&e);
      return std::nullopt;
    }
    return v != FALSE;
  };
  entry.hidden = boolean("Hidden").value_or(false);
  entry.gnome_disabled = !boolean("X-GNOME-Autostart-enabled").value_or(true);
  g_key_file_free(kf);
  return entry;
}

Result<std::string> entry_without_command(const std::filesystem::path& path, const std::string& display_name) {
  auto text = read_regular_file(path, kMaxEntryBytes);
  if (!text.ok()) return fail(text.error().text);
  std::istringstream in(text.value());
  std::ostringstream kept;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Exec=", 0) == 0 || line.rfind("TryExec=", 0) == 0) continue;
    // Translated names such as Name[de]= do not match and stay. Each kept line gets a newline, so
    // the last one ends in it even if the file did not.
    kept << (line.rfind("Name=", 0) == 0 ? "Name=" + display_name : line) << '\n';
  }
  return kept.str();
}

std::optional<std::string> write_entry(const std::filesystem::path& path, const std::string& display_name,
                                       const std::optional<std::string>& exec, bool mark_enabled) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return ec.message();

  GKeyFile* kf = g_key_file_new();
  if (!load_key_file(kf, path)) {
    // Missing or unreadable: start a new entry (an unreadable one would never start the app).
    g_key_file_free(kf);
    kf = g_key_file_new();
  }
  // Type and Name only fill gaps, so display_name never replaces a name already there. Without
  // exec the present command stays.
  if (!g_key_file_has_key(kf, kGroup, "Type", nullptr)) g_key_file_set_string(kf, kGroup, "Type", "Application");
  if (!g_key_file_has_key(kf, kGroup, "Name", nullptr)) g_key_file_set_string(kf, kGroup, "Name", display_name.c_str());
  if (exec) g_key_file_set_string(kf, kGroup, "Exec", exec->c_str());
  if (mark_enabled) {
    g_key_file_remove_key(kf, kGroup, "Hidden", nullptr);
    g_key_file_set_boolean(kf, kGroup, "X-GNOME-Autostart-enabled", TRUE);
  }
  gsize length = 0;
  gchar* data = g_key_file_to_data(kf, &length, nullptr);
  g_key_file_free(kf);

  // In the same folder as the entry, because rename cannot move a file across file systems.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // O_TRUNC discards what an interrupted run left under this name, and O_NOFOLLOW refuses a
  // symbolic link there.
  auto opened = open_regular_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!opened.ok()) {
    g_free(data);
    return opened.error().text;
  }
  // From here the descriptor has no owning object, so each way out has to close it.
  int fd = opened.value().release();
  std::size_t off = 0;
  while (off < length) {
    // May take fewer bytes than asked; off advances by the count written and the loop sends the
    // rest.
    ssize_t n = ::write(fd, data + off, length - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink can overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      g_free(data);
      return errno_text(e);
    }
    off += static_cast<std::size_t>(n);
  }
  g_free(data);
  // The descriptor is closed whether or not the flush worked.
  int sync_error = ::fsync(fd) != 0 ? errno : 0;
  int close_error = ::close(fd) != 0 ? errno : 0;
  if (sync_error || close_error) {
    ::unlink(tmp.c_str());
    // A failed flush is reported ahead of a failed close.
    return errno_text(sync_error ? sync_error : close_error);
  }
  // Comes after the flush and close, so the old entry is replaced only once the new data was
  // written without an error.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errno_text(e);
  }
  return std::nullopt;
}

std::optional<std::string> remove_entry(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  int e = errno;
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link still counts as present. A
  // path whose parent is not a folder holds no entry, which counts as removed.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  return errno_text(e);
}

}  // namespace plat::xdg_autostart
