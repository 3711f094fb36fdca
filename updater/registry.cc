/*
 * Reads, writes, lists and deletes Windows registry keys and values, and switches a "1" at the end
 * of the navigation sound's file name on and off. OpenKey turns a path text into an open key for
 * the other operations. The typed readers and writers only convert bytes and leave the access to
 * ReadValue and WriteValue. No key stays open between calls. The sound switch reads, changes and
 * writes back under `soundLock`, and remembers in process memory whether it added the "1", so a
 * restore takes effect only after a successful silencing in the same process.
 */
#include "updater/registry.h"

#include <utility>

#include "platform/mutex.h"

namespace upd {

namespace {

// What ValueExists can read when it checks a value.
constexpr size_t kValueCheckBuffer = 256;

// Names must match exactly, so "hkey_users" or a short form such as "HKCU" is refused. `*root` is
// written only when the result is true.
bool ParseRoot(const std::string& name, platform::RegistryRoot* root) {
  if (name == "HKEY_CLASSES_ROOT") {
    *root = platform::RegistryRoot::ClassesRoot;
  } else if (name == "HKEY_CURRENT_USER") {
    *root = platform::RegistryRoot::CurrentUser;
  } else if (name == "HKEY_LOCAL_MACHINE") {
    *root = platform::RegistryRoot::LocalMachine;
  } else if (name == "HKEY_USERS") {
    *root = platform::RegistryRoot::Users;
  } else {
    return false;
  }
  return true;
}

// Without a zero byte, find gives npos and substr keeps the whole text.
std::string UpToZero(const std::string& data) {
  return data.substr(0, data.find('\0'));
}

// Each description must end in the full-width colon, because SoundValueType looks for the last one
// and reads the type number behind it.
const char* TypeDescription(uint32_t type) {
  switch (type) {
    case platform::kRegNone:
      return "REG_NONE - 字节集，值为：";
    case platform::kRegString:
      return "REG_SZ - 字符串值，值为：";
    case platform::kRegExpandString:
      return "REG_REG_EXPAND_SZ - 可扩充字符串值，值为：";
    case platform::kRegBinary:
      return "REG_BINARY - 二进制，值为：";
    case platform::kRegNumber:
      return "REG_DWORD - DWORD，值为：";
    case platform::kRegMultiString:
      return "REG_MULTI_SZ - 多字符串值，值为：";
    default:
      return nullptr;
  }
}

// The decimal digits at the start of `text`; 0 without any.
int LeadingNumber(const std::string& text) {
  int number = 0;
  for (char c : text) {
    // The limit keeps the int from overflowing: a number up to 100000 can grow to at most 1000009,
    // and then no further digit is taken.
    if (c < '0' || c > '9' || number > 100000) break;
    number = number * 10 + (c - '0');
  }
  return number;
}

}  // namespace

Registry::Registry(std::function<void()> pumpEvents) : pumpEvents_(std::move(pumpEvents)) {}

void Registry::Init() {}

// The object holds no open key, so the callback is all that a copy has to carry.
Registry Registry::Copy() const {
  return Registry(pumpEvents_);
}

// Splits at the first "\", so "HKEY_USERS\A\B" opens "A\B" under the users root.
platform::RegistryKey Registry::OpenKey(const std::string& keyPath, bool create) const {
  size_t slash = keyPath.find('\\');
  platform::RegistryRoot root;
  // `root` has no value until ParseRoot succeeds, so this return must stay ahead of its use below.
  if (slash == std::string::npos || !ParseRoot(keyPath.substr(0, slash), &root)) return {};
  return platform::RegistryKey::Open(root, keyPath.substr(slash + 1), create);
}

int Registry::EnumSubkeys(const std::string& keyPath, std::vector<std::string>* names) const {
  names->clear();
  platform::RegistryKey key = OpenKey(keyPath, false);
  if (!key) return -1;
  std::string name;
  // The walk ends at the first index that yields no entry. The callback runs while the key is
  // still open.
  for (uint32_t index = 0; key.SubkeyAt(index, &name); ++index) {
    names->push_back(name);
    if (pumpEvents_) pumpEvents_();
  }
  return static_cast<int>(names->size());
}

// The three vectors grow together, so one index gives the name, data and type of the same value.
int Registry::EnumValues(const std::string& keyPath, std::vector<std::string>* names,
                         std::vector<std::string>* data, std::vector<int>* types) const {
  names->clear();
  data->clear();
  types->clear();
  platform::RegistryKey key = OpenKey(keyPath, false);
  if (!key) return -1;
  std::string name, bytes;
  uint32_t type = 0;
  for (uint32_t index = 0; key.ValueAt(index, &name, &bytes, &type); ++index) {
    names->push_back(name);
    data->push_back(bytes);
    types->push_back(static_cast<int>(type));
    if (pumpEvents_) pumpEvents_();
  }
  return static_cast<int>(names->size());
}

std::string Registry::ValueTypeText(const std::string& keyPath,
                                    const std::string& valueName) const {
  // Starts as true so that a key that cannot be opened falls through to the description of type 0.
  bool found = true;
  uint32_t type = platform::kRegNone;
  platform::RegistryKey key = OpenKey(keyPath, false);
  if (key) {
    std::string name, bytes;
    uint32_t valueType = 0;
    uint32_t index = 0;
    found = false;
    for (; key.ValueAt(index, &name, &bytes, &valueType); ++index) {
      if (name == valueName) {
        type = valueType;
        found = true;
        break;
      }
    }
    // The index is also 0 when the very first value matched, but then `found` is already true and
    // `type` keeps the value's own type.
    if (index == 0) found = true;  // no values at all: type 0
  }
  const char* description = found ? TypeDescription(type) : nullptr;
  return description == nullptr ? std::string() : description + std::to_string(type);
}

bool Registry::ValueExists(const std::string& keyPath, const std::string& valueName,
                           bool checkValue) const {
  platform::RegistryKey key = OpenKey(keyPath, false);
  if (!key) return false;
  // Up to here the value name plays no part; a key that opens is enough.
  if (!checkValue) return true;
  std::string data;
  uint32_t type = 0;
  return key.Query(valueName, &data, &type) && data.size() <= kValueCheckBuffer;
}

bool Registry::FlushKey(const std::string& keyPath) const {
  platform::RegistryKey key = OpenKey(keyPath, false);
  return key && key.Flush();
}

// This is where keys get created: the other writers come through here, and every other operation
// opens with `create` false.
bool Registry::WriteValue(const std::string& keyPath, const std::string& valueName,
                          const std::string& data, int type) const {
  platform::RegistryKey key = OpenKey(keyPath, true);
  return key && key.Set(valueName, data, static_cast<uint32_t>(type));
}

// `*type` keeps the caller's value on failure. An empty result may mean a failure or a value
// without data.
std::string Registry::ReadValue(const std::string& keyPath, const std::string& valueName,
                                int* type) const {
  platform::RegistryKey key = OpenKey(keyPath, false);
  std::string data;
  uint32_t actual = 0;
  if (!key || !key.Query(valueName, &data, &actual)) return {};
  if (type != nullptr) *type = static_cast<int>(actual);
  return data;
}

bool Registry::WriteInteger(const std::string& keyPath, const std::string& valueName,
                            int32_t value) const {
  uint32_t bits = static_cast<uint32_t>(value);
  std::string bytes(4, '\0');
  // The lowest byte goes first: 258 is stored as 02 01 00 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
  return WriteValue(keyPath, valueName, bytes, platform::kRegNumber);
}

// The stored type is not checked, so a text value gives the number formed by its first bytes. The
// cast to unsigned char below stops a byte such as 0xFE from being sign-extended over the higher
// bits.
int32_t Registry::ReadInteger(const std::string& keyPath, const std::string& valueName) const {
  std::string bytes = ReadValue(keyPath, valueName, nullptr);
  uint32_t bits = 0;
  for (size_t i = 0; i < 4 && i < bytes.size(); ++i)
    bits |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return static_cast<int32_t>(bits);
}

bool Registry::WriteBinary(const std::string& keyPath, const std::string& valueName,
                           const std::string& bytes) const {
  return WriteValue(keyPath, valueName, bytes, platform::kRegBinary);
}

std::string Registry::ReadBinary(const std::string& keyPath, const std::string& valueName) const {
  return ReadValue(keyPath, valueName, nullptr);
}

bool Registry::WriteText(const std::string& keyPath, const std::string& valueName,
                         const std::string& text) const {
  return WriteValue(keyPath, valueName, text, platform::kRegString);
}

std::string Registry::ReadText(const std::string& keyPath, const std::string& valueName) const {
  return UpToZero(ReadValue(keyPath, valueName, nullptr));
}

bool Registry::WriteMultiText(const std::string& keyPath, const std::string& valueName,
                              const std::string& text) const {
  std::string data;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the pair is replaced; a lone CR or LF is copied as it is. "a", CR LF, "b" becomes a 0
    // b, followed by the two closing zeros.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      data.push_back('\0');
      ++i;
    } else {
      data.push_back(text[i]);
    }
  }
  data.append(2, '\0');
  return WriteValue(keyPath, valueName, data, platform::kRegMultiString);
}

std::string Registry::ReadMultiText(const std::string& keyPath,
                                    const std::string& valueName) const {
  std::string text;
  // Closing zeros are converted like the separating ones, so the data a 0 b 0 0 reads as "a" and
  // "b" with one CR LF between them and two at the end.
  for (char c : ReadValue(keyPath, valueName, nullptr)) {
    if (c == '\0') {
      text += "\r\n";
    } else {
      text.push_back(c);
    }
  }
  return text;
}

bool Registry::WriteExpandText(const std::string& keyPath, const std::string& valueName,
                               const std::string& text) const {
  return WriteValue(keyPath, valueName, text, platform::kRegExpandString);
}

std::string Registry::ReadExpandText(const std::string& keyPath,
                                     const std::string& valueName) const {
  return UpToZero(ReadValue(keyPath, valueName, nullptr));
}

bool Registry::DeleteKey(const std::string& keyPath) const {
  // The last "\" separates the parent, which must be open for the deletion, from the name of the
  // key to delete.
  size_t slash = keyPath.rfind('\\');
  if (slash == std::string::npos || slash + 1 == keyPath.size()) return false;
  platform::RegistryKey parent = OpenKey(keyPath.substr(0, slash), false);
  if (!parent) return false;
  std::vector<std::string> subkeys;
  // The names are collected before anything is deleted, since removing entries during a walk by
  // index would shift those still to come. The sub-keys go first because Windows' plain key
  // deletion refuses a key that still has some.
  EnumSubkeys(keyPath, &subkeys);
  for (const std::string& name : subkeys) DeleteKey(keyPath + "\\" + name);
  return parent.DeleteSubkey(keyPath.substr(slash + 1));
}

bool Registry::DeleteValue(const std::string& keyPath, const std::string& valueName) const {
  platform::RegistryKey key = OpenKey(keyPath, false);
  return key && key.DeleteValue(valueName);
}

namespace {

platform::Mutex soundLock;  // serialises SetNavigationSound's read-modify-write
// Whether the configured name now ends in a "1" that this process appended.
bool soundSilencedByUs GUARDED_BY(soundLock) = false;

// Gets the type number of the key's default value by parsing ValueTypeText: a text ending in "：1"
// gives 1. The colon takes several bytes, so its full length is skipped. An empty text gives 0.
int SoundValueType(const Registry& registry) {
  std::string text = registry.ValueTypeText(kNavigationSoundKey, "");
  size_t mark = text.rfind("：");
  return mark == std::string::npos ? 0
                                   : LeadingNumber(text.substr(mark + std::string("：").size()));
}

}  // namespace

int SetNavigationSound(int silence) {
  platform::MutexLock hold(soundLock);
  // Created without a callback, so no foreign code runs while the lock is held.
  Registry registry;
  int type = SoundValueType(registry);
  std::string text = UpToZero(registry.ReadValue(kNavigationSoundKey, "", &type));
  // A missing or blank name means there is no sound to silence. Leaving here also keeps "1" from
  // becoming the whole name, and guarantees that back() below has a character to read.
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return 0;
  bool endsInOne = text.back() == '1';

  if (silence == 1) {
    // The flag is left alone here, so silencing twice adds one "1" and the restore still knows
    // whose it is.
    if (endsInOne) return 1;
    // "start.wav" becomes "start.wav1". The type is looked up again and passed on, so an
    // expandable string stays one.
    bool written =
        registry.WriteValue(kNavigationSoundKey, "", text + "1", SoundValueType(registry));
    if (written) soundSilencedByUs = true;
    return written ? 1 : 0;
  }

  // A "1" we did not append is the user's own: leave it.
  if (!endsInOne || !soundSilencedByUs) return 1;
  text.pop_back();
  bool written = registry.WriteValue(kNavigationSoundKey, "", text, SoundValueType(registry));
  // Cleared only after a successful write, so a failed restore can be tried again.
  if (written) soundSilencedByUs = false;
  return written ? 1 : 0;
}

}  // namespace upd
