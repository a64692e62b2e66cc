// The client configuration file "FF2.INI" in the program folder: which
// protocol and server a client without an engine of its own connects through.
#pragma once

#include <string>

#include "db/remote/ffllprot.h"
#include "platform/rtl/types.h"

// A protocol a client's transport can speak. Clients compare these by
// identity; the name is what the configuration file carries.
struct TffProtocolClassInfo {
  const char* name;
};
using TffProtocolClass = const TffProtocolClassInfo*;

extern const TffProtocolClassInfo TffSingleUserProtocol;
extern const TffProtocolClassInfo TffTCPIPProtocol;
extern const TffProtocolClassInfo TffIPXSPXProtocol;

// The protocol used when the file names none of the known ones.
TffProtocolClass ffDefaultProtocol();

inline constexpr char ffcClientConfigFile[] = "FF2.INI";
inline constexpr char ffcClientConfigSection[] = "Client Configuration";
inline constexpr size_t ffcMaxConfigPath = 255;
inline constexpr size_t ffcMaxServerName = 63;

// When set, these take the place of the file's values (a program that knows
// its own protocol and server without a configuration file).
struct TffClientConfigOverride {
  bool active = false;
  TffProtocolClass protocol = nullptr;
  std::string protocolName;
  std::string serverName;
};
TffClientConfigOverride& ffClientConfigOverride();

// Full path of "FF2.INI". A path longer than 255 characters is refused with
// EffClientException (code 54588) rather than cut, which would name another
// file.
std::string ffGetClientConfigFileName();

// The file's protocol: the three known names (ASCII case-insensitive) give
// their class and the name as written; anything else the default protocol
// and its name.
void ffReadClientProtocol(TffProtocolClass& protocol, std::string& protocolName);
// The file's server name, cut to 63 characters; empty when missing.
void ffReadClientServerName(std::string& serverName);
// Writes "Protocol" (creating the file and section as needed).
void ffWriteClientProtocol(const std::string& protocolName);

// The transport kind of a protocol name; an exact-case comparison, so only
// "TCP/IP" and "IPX/SPX" select the network kinds.
TffProtocolType ffProtocolKindFromName(const std::string& protocolName);
// The name of a protocol class; empty for an unknown class.
std::string ffGetProtocolName(TffProtocolClass protocol);
