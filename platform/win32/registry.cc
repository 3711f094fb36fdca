// The registry on Windows is the system's own. Names and string data are
// UTF-8 inside and UTF-16 at the wide calls: REG_SZ, REG_EXPAND_SZ and
// REG_MULTI_SZ data are converted both ways, so that other programs read the
// values this one writes; every other type is stored byte for byte.
#include "platform/registry.h"

#include <windows.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/win32/wide.h"

namespace platform {

struct RegistryKeyState {
  HKEY key = nullptr;
  bool root = false;  // a predefined root handle, never closed
  ~RegistryKeyState() {
    if (key != nullptr && !root) RegCloseKey(key);
  }
};

namespace {

HKEY RootHandle(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::ClassesRoot:
      return HKEY_CLASSES_ROOT;
    case RegistryRoot::CurrentUser:
      return HKEY_CURRENT_USER;
    case RegistryRoot::LocalMachine:
      return HKEY_LOCAL_MACHINE;
    case RegistryRoot::Users:
      return HKEY_USERS;
  }
  return nullptr;
}

// The same rule for paths as the POSIX hive: names separated by "\", each
// 1..255 bytes, one trailing "\" allowed. The system would accept some forms
// this refuses (an empty name between two "\"); both systems refuse them.
bool ValidKeyPath(const std::string& subKey) {
  if (subKey.empty()) return true;
  std::string path = subKey;
  if (path.back() == '\\') path.pop_back();
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    size_t length = (end == std::string::npos ? path.size() : end) - start;
    if (length == 0 || length > kMaxRegistryKeyName) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool IsStringType(uint32_t type) {
  return type == kRegString || type == kRegExpandString || type == kRegMultiString;
}

// REG_SZ and REG_EXPAND_SZ data end in a zero character on the system; the
// caller's data is what comes before it.
bool IsTerminatedType(uint32_t type) {
  return type == kRegString || type == kRegExpandString;
}

// Data as the system stores it: string types as UTF-16 (zero bytes kept
// where they stand), the rest unchanged. False when a string is not UTF-8.
bool ToStored(const std::string& data, uint32_t type, std::string* stored) {
  if (!IsStringType(type)) {
    *stored = data;
    return true;
  }
  std::wstring wide;
  if (!data.empty()) {
    int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, data.data(),
                                    static_cast<int>(data.size()), nullptr, 0);
    if (count <= 0) return false;
    wide.assign(static_cast<size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, data.data(), static_cast<int>(data.size()),
                        wide.data(), count);
  }
  if (IsTerminatedType(type)) wide.push_back(L'\0');
  stored->assign(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
  return true;
}

std::string FromStored(const std::string& stored, uint32_t type) {
  if (!IsStringType(type) || stored.size() < sizeof(wchar_t)) return stored;
  std::wstring wide(stored.size() / sizeof(wchar_t), L'\0');
  memcpy(wide.data(), stored.data(), wide.size() * sizeof(wchar_t));
  if (IsTerminatedType(type) && !wide.empty() && wide.back() == L'\0') wide.pop_back();
  if (wide.empty()) return {};
  int count = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                  0, nullptr, nullptr);
  if (count <= 0) return {};
  std::string text(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), count,
                      nullptr, nullptr);
  return text;
}

// A value's name in UTF-16; false when it is not UTF-8 ("" stays "", the
// default value).
bool WideName(const std::string& name, std::wstring* wide) {
  *wide = win32::Widen(name);
  return name.empty() || !wide->empty();
}

// Reads a value with a buffer that grows as the system asks.
bool QueryRaw(HKEY key, const wchar_t* name, std::string* data, uint32_t* type) {
  DWORD size = 256;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string buffer(size, '\0');
    DWORD actualType = 0;
    DWORD got = size;
    LONG rc = RegQueryValueExW(key, name, nullptr, &actualType,
                               reinterpret_cast<BYTE*>(buffer.data()), &got);
    if (rc == ERROR_SUCCESS) {
      buffer.resize(got);
      *data = FromStored(buffer, actualType);
      *type = actualType;
      return true;
    }
    if (rc != ERROR_MORE_DATA) return false;
    size = got > size ? got : size * 2;
  }
  return false;
}

}  // namespace

// The system's registry has no file of its own for a caller to name.
std::string RegistryHivePath() {
  return {};
}

RegistryKey::RegistryKey() = default;
RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::RegistryKey(std::unique_ptr<RegistryKeyState> state) : state_(std::move(state)) {}

RegistryKey RegistryKey::Open(RegistryRoot root, const std::string& subKey, bool create) {
  HKEY parent = RootHandle(root);
  if (parent == nullptr || !ValidKeyPath(subKey)) return {};
  auto state = std::make_unique<RegistryKeyState>();
  std::string path = subKey;
  if (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.empty()) {
    state->key = parent;
    state->root = true;
    return RegistryKey(std::move(state));
  }
  std::wstring wide = win32::Widen(path);
  if (wide.empty()) return {};
  HKEY key = nullptr;
  LONG rc = create ? RegCreateKeyExW(parent, wide.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr)
                   : RegOpenKeyExW(parent, wide.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) {
    // A key this user may only read still opens for reading.
    if (create || RegOpenKeyExW(parent, wide.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return {};
  }
  state->key = key;
  return RegistryKey(std::move(state));
}

bool RegistryKey::SubkeyAt(uint32_t index, std::string* name) const {
  if (!state_) return false;
  wchar_t buffer[kMaxRegistryKeyName + 1];
  DWORD length = kMaxRegistryKeyName + 1;
  if (RegEnumKeyExW(state_->key, index, buffer, &length, nullptr, nullptr, nullptr, nullptr) !=
      ERROR_SUCCESS)
    return false;
  *name = win32::Narrow(std::wstring(buffer, length));
  return true;
}

bool RegistryKey::ValueAt(uint32_t index, std::string* name, std::string* data,
                          uint32_t* type) const {
  if (!state_) return false;
  DWORD nameMax = 0, dataMax = 0;
  if (RegQueryInfoKeyW(state_->key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       &nameMax, &dataMax, nullptr, nullptr) != ERROR_SUCCESS)
    return false;
  std::wstring wideName(nameMax + 1, L'\0');
  std::string buffer(dataMax + 2, '\0');
  DWORD nameLength = nameMax + 1;
  DWORD dataLength = static_cast<DWORD>(buffer.size());
  DWORD actualType = 0;
  if (RegEnumValueW(state_->key, index, wideName.data(), &nameLength, nullptr, &actualType,
                    reinterpret_cast<BYTE*>(buffer.data()), &dataLength) != ERROR_SUCCESS)
    return false;
  wideName.resize(nameLength);
  buffer.resize(dataLength);
  *name = win32::Narrow(wideName);
  *data = FromStored(buffer, actualType);
  *type = actualType;
  return true;
}

bool RegistryKey::Query(const std::string& name, std::string* data, uint32_t* type) const {
  std::wstring wide;
  if (!state_ || !WideName(name, &wide)) return false;
  return QueryRaw(state_->key, wide.c_str(), data, type);
}

bool RegistryKey::Set(const std::string& name, const std::string& data, uint32_t type) const {
  std::wstring wide;
  std::string stored;
  if (!state_ || !WideName(name, &wide) || !ToStored(data, type, &stored)) return false;
  return RegSetValueExW(state_->key, wide.c_str(), 0, type,
                        reinterpret_cast<const BYTE*>(stored.data()),
                        static_cast<DWORD>(stored.size())) == ERROR_SUCCESS;
}

bool RegistryKey::DeleteValue(const std::string& name) const {
  std::wstring wide;
  if (!state_ || !WideName(name, &wide)) return false;
  return RegDeleteValueW(state_->key, wide.c_str()) == ERROR_SUCCESS;
}

bool RegistryKey::DeleteSubkey(const std::string& name) const {
  if (!state_ || name.empty() || name.find('\\') != std::string::npos) return false;
  std::wstring wide = win32::Widen(name);
  if (wide.empty()) return false;
  // The system refuses a key that still has sub-keys, as the caller expects.
  return RegDeleteKeyW(state_->key, wide.c_str()) == ERROR_SUCCESS;
}

bool RegistryKey::Flush() const {
  if (!state_) return false;
  // Asking for the key's counts fails once the key is deleted, which the
  // flush alone does not report everywhere.
  DWORD subkeys = 0;
  if (RegQueryInfoKeyW(state_->key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return false;
  return RegFlushKey(state_->key) == ERROR_SUCCESS;
}

}  // namespace platform
