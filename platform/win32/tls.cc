// TLS client sessions with the system's own TLS service (SSPI/Schannel) and
// its trust store.
//
// The service does the records and the handshake; the certificate is checked
// here, after the handshake and before a byte of the stream is used: the
// chain against the system's roots (or the extra anchors of the task's CA
// file), the certificate's time, and the host's name or IP address.
#include "platform/tls.h"

// The order matters: windows.h first.
// clang-format off
#define SECURITY_WIN32
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <wincrypt.h>
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

constexpr int kWaitStepMs = 10;
// The number of an aborted connection, for a stream whose records do not
// decrypt: the connection is of no further use.
constexpr int kSockConnectionAborted = 10053;
// The SSL policy's "unknown root" exemption (the internet headers' name).
constexpr DWORD kIgnoreUnknownCa = 0x00000100;

std::string Hex(unsigned long code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", code);
  return text;
}

// The system's text for an error value, with the value itself.
std::string SystemReason(unsigned long code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason;
  if (n > 0 && text != nullptr) {
    std::wstring wide(text, n);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ' ||
                             wide.back() == L'.')) {
      wide.pop_back();
    }
    reason = win32::Narrow(wide);
  }
  if (text != nullptr) LocalFree(text);
  if (reason.empty()) {
    // Systems without the message texts (Wine) still say what went wrong.
    switch (code) {
      case static_cast<unsigned long>(CERT_E_EXPIRED):
        reason = "the certificate has expired or is not yet valid";
        break;
      case static_cast<unsigned long>(CERT_E_CN_NO_MATCH):
        reason = "the certificate's name does not match the host";
        break;
      case static_cast<unsigned long>(CERT_E_UNTRUSTEDROOT):
        reason = "the certificate chain ends in a root that is not trusted";
        break;
      case static_cast<unsigned long>(CERT_E_CHAINING):
        reason = "no certificate chain leads to a trusted root";
        break;
      default:
        return Hex(code);
    }
  }
  return reason + " (" + Hex(code) + ")";
}

bool ParseAddress(const std::string& host, in_addr* address) {
  return inet_pton(AF_INET, host.c_str(), address) == 1;
}

// The PEM certificates of `path` into `store`; the number added, or -1 when
// the file cannot be read.
int LoadPemFile(const std::string& path, HCERTSTORE store) {
  FILE* file = _wfopen(win32::LongPath(path).c_str(), L"rb");
  if (file == nullptr) return -1;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  bool readAll = std::ferror(file) == 0;
  std::fclose(file);
  if (!readAll) return -1;
  constexpr const char* kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr const char* kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string::npos) {
    size_t end = text.find(kEnd, at);
    if (end == std::string::npos) return -1;
    end += std::strlen(kEnd);
    std::string block = text.substr(at, end - at);
    at = end;
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      return -1;
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr) ||
        !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                          CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      return -1;
    }
    ++added;
  }
  return added;
}

}  // namespace

// ---------------------------------------------------------------- trust

// One credential handle for all the task's connections: the service keeps
// its session cache per credential and server name, so the later
// connections resume the first one's session.
class TlsTrust {
 public:
  TlsTrust() { SecInvalidateHandle(&credential_); }
  ~TlsTrust() {
    if (SecIsValidHandle(&credential_)) FreeCredentialsHandle(&credential_);
    if (anchors_ != nullptr) CertCloseStore(anchors_, 0);
  }
  TlsTrust(const TlsTrust&) = delete;
  TlsTrust& operator=(const TlsTrust&) = delete;

  CredHandle credential_;
  HCERTSTORE anchors_ = nullptr;  // the extra anchors, or null
};

namespace {

// TLS 1.2 and newer through the current credential form; the older form
// where the system does not know it (it cannot offer TLS 1.3 there).
SECURITY_STATUS AcquireCredential(CredHandle* credential) {
  constexpr DWORD kFlags =
      SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  TimeStamp expiry;
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols =
      ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
  SCH_CREDENTIALS current{};
  current.dwVersion = SCH_CREDENTIALS_VERSION;
  current.dwFlags = kFlags;
  current.cTlsParameters = 1;
  current.pTlsParameters = &parameters;
  SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                nullptr, &current, nullptr, nullptr, credential, &expiry);
  if (status == SEC_E_OK) return status;
  SCHANNEL_CRED older{};
  older.dwVersion = SCHANNEL_CRED_VERSION;
  older.dwFlags = kFlags;
  older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
  status =
      AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                nullptr, &older, nullptr, nullptr, credential, &expiry);
  if (status == SEC_E_OK) return status;
  older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                   SECPKG_CRED_OUTBOUND, nullptr, &older, nullptr, nullptr,
                                   credential, &expiry);
}

}  // namespace

std::shared_ptr<TlsTrust> CreateTlsTrust(const std::string& extraCaFile, TlsFailure* failure) {
  auto trust = std::make_shared<TlsTrust>();
  if (!extraCaFile.empty()) {
    trust->anchors_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    int added = trust->anchors_ != nullptr ? LoadPemFile(extraCaFile, trust->anchors_) : -1;
    if (added <= 0) {
      *failure = {TlsFailureKind::kProtocol,
                  "cannot load CA file " + extraCaFile +
                      (added == 0 ? ": no certificate in it" : ": unreadable")};
      return nullptr;
    }
  }
  SECURITY_STATUS status = AcquireCredential(&trust->credential_);
  if (status != SEC_E_OK) {
    SecInvalidateHandle(&trust->credential_);
    *failure = {TlsFailureKind::kProtocol, "cannot set up TLS: " + SystemReason(status)};
    return nullptr;
  }
  return trust;
}

// ---------------------------------------------------------------- checks

namespace {

bool RootIsAnchor(const CERT_CHAIN_CONTEXT* chain, HCERTSTORE anchors) {
  if (anchors == nullptr || chain->cChain == 0) return false;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  if (simple->cElement == 0) return false;
  const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  const CERT_CONTEXT* found =
      CertFindCertificateInStore(anchors, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
  if (found == nullptr) return false;
  CertFreeCertificateContext(found);
  return true;
}

// Whether the certificate's subjectAltName lists the IPv4 address.
bool NamesAddress(const CERT_CONTEXT* certificate, const in_addr& address) {
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                           &size)) {
    return false;
  }
  bool named = false;
  for (DWORD i = 0; i < names->cAltEntry && !named; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    named = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == 4 &&
            std::memcmp(entry.IPAddress.pbData, &address, 4) == 0;
  }
  LocalFree(names);
  return named;
}

// Checks the server's certificate; empty when it passes, else the reason.
std::string CheckCertificate(const TlsTrust& trust, CtxtHandle* context, const std::string& host) {
  const CERT_CONTEXT* certificate = nullptr;
  SECURITY_STATUS status =
      QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
  if (status != SEC_E_OK || certificate == nullptr) {
    return "the server sent no certificate";
  }
  // The server's own intermediates travel in the certificate's store; the
  // extra anchors join them, so that a chain can end in one.
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (extra != nullptr) {
    if (certificate->hCertStore != nullptr)
      CertAddStoreToCollection(extra, certificate->hCertStore, 0, 0);
    if (trust.anchors_ != nullptr) CertAddStoreToCollection(extra, trust.anchors_, 0, 0);
  }
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {serverAuth};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* chain = nullptr;
  std::string reason;
  if (!CertGetCertificateChain(nullptr, certificate, nullptr, extra, &chainPara, 0, nullptr,
                               &chain)) {
    reason = "certificate verify failed: " + SystemReason(GetLastError());
  } else {
    in_addr address{};
    bool isAddress = ParseAddress(host, &address);
    std::wstring name = win32::Widen(host);
    // A chain that ends in one of the extra anchors is as trusted as one
    // ending in a system root; every other fault of the chain still counts.
    bool anchored = RootIsAnchor(chain, trust.anchors_);
    DWORD errors = chain->TrustStatus.dwErrorStatus &
                   ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                       CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (anchored) errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = anchored ? kIgnoreUnknownCa : 0;
    // An address is matched against the certificate's address entries here.
    ssl.pwszServerName = isAddress ? nullptr : name.data();
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof policyPara;
    policyPara.dwFlags = anchored ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
    policyPara.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS policy{};
    policy.cbSize = sizeof policy;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &policy)) {
      reason = "certificate verify failed: " + SystemReason(GetLastError());
    } else if (policy.dwError != 0) {
      reason = "certificate verify failed: " + SystemReason(policy.dwError);
    } else if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
      reason = "certificate verify failed: " + SystemReason(CERT_E_EXPIRED);
    } else if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) {
      reason = "certificate verify failed: " + SystemReason(CERT_E_UNTRUSTEDROOT);
    } else if (errors != 0) {
      reason = "certificate verify failed: " + SystemReason(CERT_E_CHAINING) + ", chain status " +
               Hex(errors);
    } else if (isAddress && !NamesAddress(certificate, address)) {
      reason = "certificate verify failed: " + SystemReason(CERT_E_CN_NO_MATCH) +
               ": the certificate does not name " + host;
    }
    CertFreeCertificateChain(chain);
  }
  if (extra != nullptr) CertCloseStore(extra, 0);
  CertFreeCertificateContext(certificate);
  return reason;
}

// ---------------------------------------------------------------- sessions

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

class SchannelSession final : public TlsSession {
 public:
  SchannelSession(SocketHandle socket, CredHandle* credential)
      : socket_(socket), credential_(credential) {
    SecInvalidateHandle(&context_);
  }
  ~SchannelSession() override {
    if (SecIsValidHandle(&context_)) DeleteSecurityContext(&context_);
  }

  // ---- the handshake

  // One step of the handshake: feeds what has arrived, queues what the
  // service answers. SEC_E_OK when it is done, SEC_I_CONTINUE_NEEDED or
  // SEC_E_INCOMPLETE_MESSAGE for more rounds, else the failure.
  SECURITY_STATUS Step(const wchar_t* target) {
    SecBuffer in[2] = {};
    in[0].BufferType = SECBUFFER_TOKEN;
    in[0].pvBuffer = incoming_.data();
    in[0].cbBuffer = static_cast<unsigned long>(incoming_.size());
    in[1].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    SecBuffer out[2] = {};
    out[0].BufferType = SECBUFFER_TOKEN;
    out[1].BufferType = SECBUFFER_ALERT;
    SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
    bool first = !SecIsValidHandle(&context_);
    unsigned long attributes = 0;
    TimeStamp expiry;
    SECURITY_STATUS status = InitializeSecurityContextW(
        credential_, first ? nullptr : &context_, const_cast<wchar_t*>(target), kContextFlags, 0, 0,
        first ? nullptr : &inDesc, 0, &context_, &outDesc, &attributes, &expiry);
    for (SecBuffer& buffer : out) {
      if (buffer.pvBuffer == nullptr) continue;
      if (buffer.BufferType == SECBUFFER_TOKEN && buffer.cbBuffer > 0 &&
          (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
           (FAILED(status) && (attributes & ISC_RET_EXTENDED_ERROR)))) {
        const char* bytes = static_cast<const char*>(buffer.pvBuffer);
        outgoing_.insert(outgoing_.end(), bytes, bytes + buffer.cbBuffer);
      }
      FreeContextBuffer(buffer.pvBuffer);
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) return status;
    if (first) return status;  // nothing was read yet
    // What the service did not take belongs to the next step (or, at the
    // end, to the stream's first records).
    size_t keep = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
    if (FAILED(status)) keep = 0;
    incoming_.erase(incoming_.begin(), incoming_.end() - static_cast<ptrdiff_t>(keep));
    return status;
  }

  // Sends what is queued; false when the socket failed.
  bool Flush() {
    while (!outgoing_.empty()) {
      int64_t sent = SendSome(socket_, outgoing_.data(), outgoing_.size());
      if (sent < 0) return LastSocketError() == kSockWouldBlock;
      outgoing_.erase(outgoing_.begin(), outgoing_.begin() + sent);
    }
    return true;
  }
  bool HasOutgoing() const { return !outgoing_.empty(); }
  bool HasHeldInput() const { return !incoming_.empty(); }

  // Reads what has arrived: 1 bytes came, 0 none waiting, -1 the peer
  // closed, -2 the socket failed.
  int Fill() {
    char buffer[16384];
    int64_t got = ReceiveIfAvailable(socket_, buffer, sizeof buffer);
    if (got > 0) {
      incoming_.insert(incoming_.end(), buffer, buffer + got);
      return 1;
    }
    if (got == 0) return -1;
    return LastSocketError() == kSockWouldBlock ? 0 : -2;
  }

  bool Finish() {
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) {
      return false;
    }
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK) {
      protocol_ = info.dwProtocol;
      cipher_ = info.aiCipher;
      cipherBits_ = info.dwCipherStrength;
    }
    SecPkgContext_SessionInfo session{};
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_SESSION_INFO, &session) == SEC_E_OK) {
      resumed_ = (session.dwFlags & SSL_SESSION_RECONNECT) != 0;
    }
    return true;
  }

  CtxtHandle* context() { return &context_; }

  // ---- the stream

  bool HasPendingInput() const override {
    if (!plain_.empty()) return true;
    // A whole record already held may be all the peer sends for a while.
    if (incoming_.size() < 5) return false;
    size_t length =
        (static_cast<unsigned char>(incoming_[3]) << 8) | static_cast<unsigned char>(incoming_[4]);
    return incoming_.size() >= 5 + length;
  }

  int64_t Read(char* buffer, size_t length) override {
    if (length == 0) return 0;
    while (plain_.empty()) {
      if (closed_) return 0;
      if (!incoming_.empty()) {
        int decrypted = Decrypt();
        if (decrypted < 0) return Fail(kSockConnectionAborted);
        if (decrypted > 0) continue;  // a record was used (perhaps with no data)
      }
      int filled = Fill();
      if (filled == 0) return Fail(kSockWouldBlock);
      if (filled == -1) return 0;  // a close without the alert ends the stream too
      if (filled == -2) return -1;
    }
    size_t n = std::min(length, plain_.size());
    std::memcpy(buffer, plain_.data(), n);
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<ptrdiff_t>(n));
    return static_cast<int64_t>(n);
  }

  int64_t Write(const char* data, size_t length) override {
    if (length == 0) return 0;
    // A record already made for the caller's text goes out first; its text
    // counts as written once the last byte is sent.
    if (!outgoing_.empty()) {
      if (!Flush()) return -1;
      if (!outgoing_.empty()) return Fail(kSockWouldBlock);
      size_t done = queuedText_;
      queuedText_ = 0;
      if (done > 0) return static_cast<int64_t>(done);
    }
    size_t chunk = std::min<size_t>(length, sizes_.cbMaximumMessage);
    std::vector<char> record(sizes_.cbHeader + chunk + sizes_.cbTrailer);
    std::memcpy(record.data() + sizes_.cbHeader, data, chunk);
    SecBuffer buffers[4] = {};
    buffers[0] = {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
    buffers[1] = {static_cast<unsigned long>(chunk), SECBUFFER_DATA,
                  record.data() + sizes_.cbHeader};
    buffers[2] = {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER,
                  record.data() + sizes_.cbHeader + chunk};
    buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    if (EncryptMessage(&context_, 0, &desc, 0) != SEC_E_OK) return Fail(kSockConnectionAborted);
    size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
    outgoing_.assign(record.data(), record.data() + total);
    if (!Flush()) {
      outgoing_.clear();
      return -1;
    }
    if (!outgoing_.empty()) {
      // Sent in part: the rest goes with the caller's next write of the
      // same text, which then counts as written.
      queuedText_ = chunk;
      return Fail(kSockWouldBlock);
    }
    return static_cast<int64_t>(chunk);
  }

  bool Resumed() const override { return resumed_; }

  std::string Description() const override {
    std::string version;
    if (protocol_ & SP_PROT_TLS1_3_CLIENT) {
      version = "TLSv1.3";
    } else if (protocol_ & SP_PROT_TLS1_2_CLIENT) {
      version = "TLSv1.2";
    } else {
      version = "TLS " + Hex(protocol_);
    }
    std::string cipher;
    switch (cipher_) {
      case CALG_AES_128:
        cipher = "AES-128";
        break;
      case CALG_AES_256:
        cipher = "AES-256";
        break;
      default:
        cipher = "cipher " + Hex(cipher_);
        break;
    }
    return version + " " + cipher + " (" + std::to_string(cipherBits_) + " bits)";
  }

  void Shutdown() override {
    if (!SecIsValidHandle(&context_) || sizes_.cbMaximumMessage == 0) return;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer in{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
    if (ApplyControlToken(&context_, &inDesc) != SEC_E_OK) return;
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    unsigned long attributes = 0;
    TimeStamp expiry;
    SECURITY_STATUS status =
        InitializeSecurityContextW(credential_, &context_, nullptr, kContextFlags, 0, 0, nullptr, 0,
                                   &context_, &outDesc, &attributes, &expiry);
    if (out.pvBuffer != nullptr) {
      if (status == SEC_E_OK && out.cbBuffer > 0 && outgoing_.empty()) {
        SendSome(socket_, static_cast<const char*>(out.pvBuffer), out.cbBuffer);
      }
      FreeContextBuffer(out.pvBuffer);
    }
  }

 private:
  static int64_t Fail(int socketError) {
    SetLastSocketError(socketError);
    return -1;
  }

  // Decrypts the first record held: 1 a record was used, 0 it is not whole
  // yet, -1 the stream is broken.
  int Decrypt() {
    SecBuffer buffers[4] = {};
    buffers[0] = {static_cast<unsigned long>(incoming_.size()), SECBUFFER_DATA, incoming_.data()};
    for (int i = 1; i < 4; ++i) buffers[i].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return 0;
    if (status == SEC_I_CONTEXT_EXPIRED) {
      closed_ = true;  // the peer's closing alert
      incoming_.clear();
      return 1;
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) return -1;
    // The records decrypt in place: the data and the extra (the next
    // records' bytes) point into the held bytes.
    std::vector<char> extra;
    for (const SecBuffer& buffer : buffers) {
      const char* bytes = static_cast<const char*>(buffer.pvBuffer);
      if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
        plain_.insert(plain_.end(), bytes, bytes + buffer.cbBuffer);
      } else if (buffer.BufferType == SECBUFFER_EXTRA && buffer.cbBuffer > 0) {
        extra.assign(bytes, bytes + buffer.cbBuffer);
      }
    }
    incoming_ = std::move(extra);
    if (status == SEC_I_RENEGOTIATE) {
      // A handshake message after the handshake (a TLS 1.3 session
      // ticket): the service takes it through the handshake call.
      SECURITY_STATUS step = Step(nullptr);
      if (step != SEC_E_OK && step != SEC_I_CONTINUE_NEEDED && step != SEC_E_INCOMPLETE_MESSAGE) {
        return -1;
      }
      if (!Flush()) return -1;
    }
    return 1;
  }

  SocketHandle socket_;
  CredHandle* credential_;
  CtxtHandle context_;
  SecPkgContext_StreamSizes sizes_{};
  std::vector<char> incoming_;  // received, not yet decrypted
  std::vector<char> outgoing_;  // encrypted, not yet sent
  size_t queuedText_ = 0;       // the caller's bytes that outgoing_ carries
  std::vector<char> plain_;     // decrypted, not yet read
  bool closed_ = false;
  bool resumed_ = false;
  DWORD protocol_ = 0;
  ALG_ID cipher_ = 0;
  DWORD cipherBits_ = 0;
};

TlsFailure HandshakeFailure(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_UNTRUSTED_ROOT:
    case SEC_E_CERT_EXPIRED:
    case SEC_E_WRONG_PRINCIPAL:
    case SEC_E_CERT_UNKNOWN:
      return {TlsFailureKind::kCertificate, "certificate verify failed: " + SystemReason(status)};
    default:
      return {TlsFailureKind::kProtocol, "handshake failed: " + SystemReason(status)};
  }
}

}  // namespace

std::unique_ptr<TlsSession> StartTlsSession(TlsTrust& trust, SocketHandle socket,
                                            const std::string& host, uint16_t port, int timeoutMs,
                                            TlsStopTest stop, const void* stopContext,
                                            TlsFailure* failure) {
  (void)port;  // the service keys its session cache by the server's name
  if (!SetNonBlocking(socket, true)) {
    *failure = {TlsFailureKind::kNetwork, "cannot switch the socket to non-blocking mode"};
    return nullptr;
  }
  in_addr address{};
  // The name goes out as SNI; an address is never sent as one.
  std::wstring target = win32::Widen(host);
  const wchar_t* targetName = ParseAddress(host, &address) ? nullptr : target.c_str();
  auto session = std::make_unique<SchannelSession>(socket, &trust.credential_);
  uint64_t started = TickMs();
  SECURITY_STATUS status = session->Step(targetName);
  while (true) {
    if (status == SEC_E_OK && !session->HasOutgoing()) break;
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED &&
        status != SEC_E_INCOMPLETE_MESSAGE) {
      // The service's own alert goes out, when the socket takes it.
      session->Flush();
      *failure = HandshakeFailure(status);
      return nullptr;
    }
    if (!session->Flush()) {
      *failure = {TlsFailureKind::kNetwork,
                  "connection failed during the handshake (socket error " +
                      std::to_string(LastSocketError()) + ")"};
      return nullptr;
    }
    bool wantWrite = session->HasOutgoing();
    bool wantRead = !wantWrite && status != SEC_E_OK;
    if (!wantWrite && !wantRead) continue;
    if (!wantWrite && status == SEC_I_CONTINUE_NEEDED && session->HasHeldInput()) {
      // The next handshake message came with the last one.
      status = session->Step(targetName);
      continue;
    }
    // Wait for the socket, 10 ms at a time.
    while (true) {
      if (stop != nullptr && stop(stopContext)) {
        *failure = {TlsFailureKind::kStopped, "stopped"};
        return nullptr;
      }
      if (timeoutMs >= 0 && TickMs() - started > static_cast<uint64_t>(timeoutMs)) {
        *failure = {TlsFailureKind::kNetwork, "the handshake timed out"};
        return nullptr;
      }
      int ready = WaitSocket(socket, wantRead, wantWrite, kWaitStepMs);
      if (ready < 0) {
        *failure = {TlsFailureKind::kNetwork, "waiting for the socket failed"};
        return nullptr;
      }
      if (ready != 0) break;
    }
    if (wantWrite) continue;
    int filled = session->Fill();
    if (filled == -1) {
      *failure = {TlsFailureKind::kNetwork, "connection closed during the handshake"};
      return nullptr;
    }
    if (filled == -2) {
      *failure = {TlsFailureKind::kNetwork,
                  "connection failed during the handshake (socket error " +
                      std::to_string(LastSocketError()) + ")"};
      return nullptr;
    }
    if (filled == 0) continue;
    status = session->Step(targetName);
  }
  std::string reason = CheckCertificate(trust, session->context(), host);
  if (!reason.empty()) {
    *failure = {TlsFailureKind::kCertificate, reason};
    return nullptr;
  }
  if (!session->Finish()) {
    *failure = {TlsFailureKind::kProtocol, "cannot read the TLS stream's sizes"};
    return nullptr;
  }
  return session;
}

}  // namespace platform
