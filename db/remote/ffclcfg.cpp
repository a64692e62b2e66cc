/*
 * Reads and writes the client's protocol and server name. Each read uses the in-process override
 * when it is active, else the INI file whose path ffGetClientConfigFileName builds and checks.
 * Protocols are three static descriptors compared by address, and their name texts link the file's
 * values to the descriptors.
 */
#include "db/remote/ffclcfg.h"

#include "db/base/ffllexcp.h"
#include "platform/rtl/files.h"
#include "platform/rtl/inifiles.h"
#include "platform/rtl/sysutils.h"

const TffProtocolClassInfo TffSingleUserProtocol{"Single User"};
const TffProtocolClassInfo TffTCPIPProtocol{"TCP/IP"};
const TffProtocolClassInfo TffIPXSPXProtocol{"IPX/SPX"};

TffProtocolClass ffDefaultProtocol() { return &TffSingleUserProtocol; }

TffClientConfigOverride& ffClientConfigOverride() {
  // A function-local static gives one shared override, made on first use.
  static TffClientConfigOverride value;
  return value;
}

namespace {

bool SameAscii(const std::string& a, const char* b) { return CompareText(a, b) == 0; }

constexpr Integer kPathTooLong = 54588;

class EffConfigPathError : public EffClientException {
 public:
  explicit EffConfigPathError(const std::string& path)
      : EffClientException("Path too long: " + path, kPathTooLong) {}
};

}  // namespace

std::string ffGetClientConfigFileName() {
  std::string path = ProgramFolder() + ffcClientConfigFile;
  if (path.size() > ffcMaxConfigPath) throw EffConfigPathError(path);
  return path;
}

void ffReadClientProtocol(TffProtocolClass& protocol, std::string& protocolName) {
  const TffClientConfigOverride& o = ffClientConfigOverride();
  if (o.active) {
    protocol = o.protocol;
    protocolName = o.protocolName;
    return;
  }
  TIniFile ini(ffGetClientConfigFileName());
  std::string value = ini.ReadString(ffcClientConfigSection, "Protocol", "");
  // The file's value is matched case-insensitively against each known name, and the name is kept
  // as written. For example, "tcp/ip" gives the TCP/IP descriptor with protocolName "tcp/ip".
  for (TffProtocolClass known : {&TffTCPIPProtocol, &TffIPXSPXProtocol, &TffSingleUserProtocol}) {
    if (SameAscii(value, known->name)) {
      protocol = known;
      protocolName = value;
      return;
    }
  }
  protocol = ffDefaultProtocol();
  protocolName = ffGetProtocolName(protocol);
  // A null protocol results only when ffDefaultProtocol returns a descriptor that
  // ffGetProtocolName does not know.
  if (protocolName.empty()) protocol = nullptr;
}

void ffReadClientServerName(std::string& serverName) {
  const TffClientConfigOverride& o = ffClientConfigOverride();
  if (o.active) {
    // The override's server name is cut to ffcMaxServerName, the same as the file's.
    serverName = o.serverName.substr(0, ffcMaxServerName);
    return;
  }
  TIniFile ini(ffGetClientConfigFileName());
  serverName = ini.ReadString(ffcClientConfigSection, "ServerName", "").substr(0, ffcMaxServerName);
}

void ffWriteClientProtocol(const std::string& protocolName) {
  TIniFile ini(ffGetClientConfigFileName());
  ini.WriteString(ffcClientConfigSection, "Protocol", protocolName.substr(0, 255));
}

TffProtocolType ffProtocolKindFromName(const std::string& protocolName) {
  if (protocolName == TffTCPIPProtocol.name) return ptTCPIP;
  if (protocolName == TffIPXSPXProtocol.name) return ptIPXSPX;
  return ptSingleUser;
}

std::string ffGetProtocolName(TffProtocolClass protocol) {
  if (protocol == &TffSingleUserProtocol || protocol == &TffTCPIPProtocol || protocol == &TffIPXSPXProtocol)
    return protocol->name;
  return {};
}
