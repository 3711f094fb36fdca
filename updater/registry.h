// The registry access object and the navigation-sound toggle.
//
// `Registry` addresses keys by one text: a root name ("HKEY_CLASSES_ROOT",
// "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE" or "HKEY_USERS", case as written),
// "\", and the sub-key path. Every operation opens the key it needs and closes
// it before returning; reading operations never create a key, writing ones do.
// Failures show only in the results.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace upd {

class Registry {
 public:
  // `pumpEvents`, when given, runs after each entry of an enumeration so that
  // a window stays responsive during a long walk.
  explicit Registry(std::function<void()> pumpEvents = {});

  // The operations, in the order of the object's table.
  void Init();
  Registry Copy() const;
  // The open key, or an invalid one when the root is unknown, the text holds
  // no "\", or the key is missing (and not to be created).
  platform::RegistryKey OpenKey(const std::string& keyPath, bool create) const;
  // Sub-key names into `names` (emptied first); -1 when the key cannot be opened.
  int EnumSubkeys(const std::string& keyPath, std::vector<std::string>* names) const;
  // Names, data and types of every value (arrays emptied first); -1 when the
  // key cannot be opened.
  int EnumValues(const std::string& keyPath, std::vector<std::string>* names,
                 std::vector<std::string>* data, std::vector<int>* types) const;
  // The description of the value's type followed by the type number, e.g.
  // "REG_SZ - 字符串值，值为：1"; the description of type 0 when the key has no
  // values or cannot be opened; "" when no value has that name (matched
  // exactly) or its type has no description.
  std::string ValueTypeText(const std::string& keyPath, const std::string& valueName) const;
  // Without `checkValue`: whether the key can be opened. With it: whether the
  // value exists with at most 256 bytes of data.
  bool ValueExists(const std::string& keyPath, const std::string& valueName, bool checkValue) const;
  bool FlushKey(const std::string& keyPath) const;
  bool WriteValue(const std::string& keyPath, const std::string& valueName, const std::string& data,
                  int type) const;
  // The value's data, "" on failure; its actual type goes to `*type` when given.
  std::string ReadValue(const std::string& keyPath, const std::string& valueName, int* type) const;
  bool WriteInteger(const std::string& keyPath, const std::string& valueName, int32_t value) const;
  // The first four data bytes, little-endian (missing bytes count as 0); 0 on failure.
  int32_t ReadInteger(const std::string& keyPath, const std::string& valueName) const;
  bool WriteBinary(const std::string& keyPath, const std::string& valueName,
                   const std::string& bytes) const;
  std::string ReadBinary(const std::string& keyPath, const std::string& valueName) const;
  bool WriteText(const std::string& keyPath, const std::string& valueName,
                 const std::string& text) const;
  // The data up to its first zero byte.
  std::string ReadText(const std::string& keyPath, const std::string& valueName) const;
  // Each CR LF of `text` becomes one zero byte; two zero bytes end the data.
  bool WriteMultiText(const std::string& keyPath, const std::string& valueName,
                      const std::string& text) const;
  // Each zero byte of the data becomes CR LF.
  std::string ReadMultiText(const std::string& keyPath, const std::string& valueName) const;
  bool WriteExpandText(const std::string& keyPath, const std::string& valueName,
                       const std::string& text) const;
  std::string ReadExpandText(const std::string& keyPath, const std::string& valueName) const;
  // Deletes the key with all its sub-keys; false for a path ending in "\".
  bool DeleteKey(const std::string& keyPath) const;
  bool DeleteValue(const std::string& keyPath, const std::string& valueName) const;

 private:
  std::function<void()> pumpEvents_;
};

// The key whose default value names the sound played when a page starts to
// navigate.
inline const char kNavigationSoundKey[] =
    "HKEY_CURRENT_USER\\AppEvents\\Schemes\\Apps\\Explorer\\Navigating\\.Current";

// 1 silences the page's navigation sound, 0 restores it. Silencing appends "1"
// to the configured file name; restoring takes off only a "1" that this
// process appended, so a name that ends in "1" of its own is never changed.
// The result is not used by the callers.
int SetNavigationSound(int silence);

}  // namespace upd
