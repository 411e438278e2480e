#pragma once

// Fixed values of the project formats. Peers and stored files depend on each
// of them: they were drawn once at random and must never change. (The
// namespace is not Pylvan::Constants: the application class is named Pylvan,
// and both meet in one unity batch.)

namespace PylvanConstants {

// The salt of the hash that breaks ties between two accepted versions of one
// access-control list member held for different devices (32 bytes). Every
// device must pick the same version. Changing it breaks every peer and every
// stored file.
inline constexpr char memberTieBreakSalt[32] = {
    '\xe5', '\x74', '\x2c', '\x10', '\xc1', '\x36', '\xf9', '\x4e', '\x6a', '\x96', '\xf1',
    '\x1e', '\x8a', '\x89', '\xa7', '\xd1', '\xe0', '\xd7', '\x49', '\x73', '\x12', '\x69',
    '\x7d', '\x81', '\xb9', '\xc3', '\xa3', '\x6d', '\xd6', '\xc4', '\x7b', '\x73'};

// The public keys of the services this device trusts, as base64url text of
// the 32 key bytes: the built-in statistics-service key (43 characters) and
// the production and staging API-server keys (44 characters, the last one
// "="). Devices and services authenticate each other by them: changing one
// breaks every peer that still trusts the old key.
inline constexpr char builtInStatisticsServiceKey[] = "N9M2xPWJDFgesdF8GJwiplkdGhabyd1seXqcxmccS_I";
inline constexpr char productionApiServerKey[] = "cq_rhtQndlXIIJWTSrYEUh3W8VN_JnPOQbKOIKjOwg8=";
inline constexpr char stagingApiServerKey[] = "Maxjlh6bAtfvsLqNtXlsz6Uk7iNKFKlfWh6ZSgbeiC8=";

// The quick-share service peer (base64url of its 32-byte Ed25519 key, 43
// characters), to which a device serving quick shares keeps a connection.
// Drawn once at random: changing it breaks every peer that looks for the
// service under the old key.
inline constexpr char builtInQuickShareServiceKey[] = "tTc2RQ-p20Tt7M6ncElQhvlesUX8zw8ZhmfZSUC3GdQ";

// The key of the network uuid hash, which names a project on the wire for
// one ordered pair of devices (32 bytes). Two devices agree on a project's
// network hash only when both use these bytes. Changing it breaks every peer
// and every stored file.
inline constexpr char networkUuidHashKey[32] = {
    '\x48', '\x71', '\x2d', '\x3c', '\x5c', '\x8f', '\x79', '\x20', '\xc7', '\xc6', '\xeb',
    '\xe2', '\x70', '\x70', '\xdb', '\x04', '\xdd', '\x6e', '\xc5', '\xf9', '\xf4', '\xb1',
    '\x05', '\xe3', '\x37', '\xc0', '\xff', '\x31', '\xcf', '\x9f', '\xab', '\x51'};

// The salt of the 16-byte hash of a whole stored value that a value answer
// may carry (32 bytes). Two devices agree on value hashes only when both use
// these bytes. Changing it breaks every peer and every stored file.
inline constexpr char valueHashSalt[32] = {
    '\xef', '\x6b', '\x4a', '\x93', '\xeb', '\x1f', '\xc6', '\x89', '\xad', '\x96', '\x6e',
    '\x41', '\xde', '\xaa', '\xfd', '\x8a', '\x0c', '\x89', '\xa2', '\x15', '\xa7', '\xd8',
    '\x6d', '\xcd', '\xca', '\xff', '\xd1', '\xef', '\xd1', '\x65', '\xa0', '\xb2'};

// The base URLs of the makers' API service, which tells a device the realm
// that a registration code belongs to; the setting "staging" picks the
// second. They are reached over HTTPS only.
inline constexpr char productionApiUrl[] = "https://api.pylvan.net";
inline constexpr char stagingApiUrl[] = "https://api.staging.pylvan.net";

} // namespace PylvanConstants
