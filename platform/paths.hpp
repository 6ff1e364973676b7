// Where per-user files live on this desktop: the XDG base folders stand in for the roaming and
// local application-data folders, $TMPDIR for the temporary folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace plat {

// $HOME, else the passwd entry's home; none when neither gives an absolute path.
std::optional<std::filesystem::path> home_dir();

// The roaming application-data folder: $XDG_CONFIG_HOME, else ~/.config. A relative value of the
// variable is ignored, as the XDG rules say. None when no absolute path can be formed.
std::optional<std::filesystem::path> roaming_dir();

// The local application-data folder: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> local_dir();

// The temporary folder: $TMPDIR when it is an absolute path, else /tmp. Never created here.
std::filesystem::path temp_dir();

// A folder inside temp_dir() that only this user can use ("tolvik-<uid>", mode 0700), created
// when missing. An existing entry of that name counts only when it is a real folder (not a
// symlink) owned by this user; its mode is tightened to 0700. Stands in wherever the temporary
// folder itself would be shared with other users. Fails with the reason when it cannot be had.
Result<std::filesystem::path> private_temp_dir();

// $XDG_RUNTIME_DIR when it names a real folder (not a link) of this user that nobody else may
// enter (no group or other access), as the XDG rules promise. None otherwise.
std::optional<std::filesystem::path> xdg_runtime_dir();

// Folder for lock files, FIFOs and sockets: xdg_runtime_dir(), else private_temp_dir(). Fails
// (with private_temp_dir's reason) only when neither is usable.
Result<std::filesystem::path> runtime_dir();

// The last private place when the usual folders fail: private_temp_dir(), else xdg_runtime_dir().
// None when neither can be had; then there is no folder of this user's alone to fall back on.
std::optional<std::filesystem::path> private_dir();

// A folder that can never exist: below /dev/null every open and every create fails (ENOTDIR),
// and only root could change that. It stands where no private folder can be had, so nothing is
// read from or written to a place that another user could have prepared.
std::filesystem::path nowhere_dir();

// The maker's folder shared by its apps: local_dir() joined with "Tolvik". Not created here.
std::optional<std::filesystem::path> maker_shared_dir();

}  // namespace plat
