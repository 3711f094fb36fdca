// Status texts that more than one part of the engine reports. Those with
// conversions are printf formats for Format (mystrlib.h).
#pragma once

namespace dl {

// The target file cannot be made: too large, not writable or no room.
inline constexpr const char* kCreateFileError =
    "创建文件错误，超出最大支持下载长度或磁盘是可写或磁盘没有空间";
// The server refused the request for good.
inline constexpr const char* kErrorOccurred = "出现错误";

// Name look-up of the server (%s: the name).
inline constexpr const char* kResolvingName = "正在解析域名 [%s]";
inline constexpr const char* kResolveFailed = "解析域名 [%s]出错";

// Connecting to the server (%s:%d: its address and port).
inline constexpr const char* kConnecting = "正在连接 [%s:%d]";
inline constexpr const char* kConnectTimedOut = "连接 [%s:%d]超时";
inline constexpr const char* kConnectFailed = "连接 [%s:%d]失败";

}  // namespace dl
