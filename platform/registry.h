// The registry: a hive of keys under four roots, each key holding named,
// typed values. On POSIX the hive is one SQLite file, by default
// $XDG_CONFIG_HOME/updater/registry.sqlite (~/.config/... when that is unset);
// UPDATER_REGISTRY=path names another file. The variable is read each time a
// key is opened, so a test can point every later open at a hive of its own.
//
// On Windows the keys are the system's registry itself; string data (types 1,
// 2 and 7) is UTF-8 here and UTF-16 in the registry, and text that is not
// UTF-8 is refused.
//
// Key and value names are matched without regard to ASCII case and keep the
// case they were created with. Sub-keys enumerate in name order; values in
// the order they were first written in the POSIX hive, in the system's own
// order on Windows; both orders stay the same until the key changes. A key holds any number of
// values; a value's data is any byte string.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

enum class RegistryRoot { ClassesRoot, CurrentUser, LocalMachine, Users };

// Value type numbers as the registry defines them.
enum RegistryType : uint32_t {
  kRegNone = 0,
  kRegString = 1,
  kRegExpandString = 2,
  kRegBinary = 3,
  kRegNumber = 4,  // 32-bit, little-endian
  kRegNumberBigEndian = 5,
  kRegLink = 6,
  kRegMultiString = 7,
};

// The longest key name the hive accepts, in bytes.
inline constexpr size_t kMaxRegistryKeyName = 255;

struct RegistryKeyState;

// An open key. Move-only; closing it (destruction) releases the hive file.
// A key deleted while open stays open, but every operation on it fails.
class RegistryKey {
 public:
  RegistryKey();
  ~RegistryKey();
  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  explicit operator bool() const { return state_ != nullptr; }

  // Opens `subKey` below `root`: names separated by "\", each 1..255 bytes; the
  // empty text opens the root itself. With `create`, missing keys on the way
  // are created. An invalid key is returned on failure.
  static RegistryKey Open(RegistryRoot root, const std::string& subKey, bool create);

  // The name of the sub-key at `index` in enumeration order; false past the end.
  bool SubkeyAt(uint32_t index, std::string* name) const;
  // Name, data and type of the value at `index`; false past the end.
  bool ValueAt(uint32_t index, std::string* name, std::string* data, uint32_t* type) const;
  // Data and type of the value `name` ("" is the key's default value).
  bool Query(const std::string& name, std::string* data, uint32_t* type) const;
  // Creates or replaces the value `name`; a replaced value keeps its place.
  bool Set(const std::string& name, const std::string& data, uint32_t type) const;
  bool DeleteValue(const std::string& name) const;
  // Deletes the direct sub-key `name` with its values; fails when it has
  // sub-keys of its own (the caller deletes from the bottom up).
  bool DeleteSubkey(const std::string& name) const;
  // Every change is on disk when its call returns; true while the key exists.
  bool Flush() const;

 private:
  explicit RegistryKey(std::unique_ptr<RegistryKeyState> state);
  std::unique_ptr<RegistryKeyState> state_;
};

// The path of the hive file that the next Open uses.
std::string RegistryHivePath();

}  // namespace platform
