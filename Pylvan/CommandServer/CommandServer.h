// Command API: the routers of the daemon's local HTTP control interface and
// the asynchronous JSON answer some of them give. Every router is an
// HTTP::JSON::Router (errors are "application/problem+json" documents) and
// lives on the main thread with the HTTP server.
//
// The application object builds the whole tree when "CommandServer/Enabled"
// is true: a Mounts dispatcher with the routers in their order, behind basic
// authentication ("X-Authorization", then "Authorization"), served on every
// address at "CommandServer/Port":
//   auto mounts = std::make_unique<CommandServer::Mounts>(pylvan);
//   auto root = std::make_unique<HTTP::BasicAuthentication>(
//       std::make_pair(user, password), realm, std::move(mounts),
//       std::list<HTTP::Header::BasicAuthorizationValue>{HTTP::Header::BasicXAuthorization,
//                                                        HTTP::Header::BasicAuthorization});
// A router that starts work finishing later answers with FutureResponse<T>.
// The realm router (RealmRouter, under "realm") registers the device at a
// realm through the application's realm database. Under "network" the
// NetworkRouter shows peers, certificates, the RPC log, speeds and latencies;
// "identity", "eventlog", "statistics", "performance" and "storagepolicy"
// serve the identities, the event log and the device's counters.
//
// The metrics server ("PrometheusServer/Enabled") is a server of its own: the
// PrometheusRouter alone behind basic authentication that reads only
// "Authorization" (Mounts::createPrometheusHandler).
#pragma once

#include "Pylvan/CommandServer/AboutRouter.h"
#include "Pylvan/CommandServer/ConfigRouter.h"
#include "Pylvan/CommandServer/EventLogRouter.h"
#include "Pylvan/CommandServer/FutureResponse.h"
#include "Pylvan/CommandServer/IdentityRouter.h"
#include "Pylvan/CommandServer/Mounts.h"
#include "Pylvan/CommandServer/NetworkRouter.h"
#include "Pylvan/CommandServer/PerformanceMonitorRouter.h"
#include "Pylvan/CommandServer/ProjectRouter.h"
#include "Pylvan/CommandServer/PrometheusRouter.h"
#include "Pylvan/CommandServer/RealmRouter.h"
#include "Pylvan/CommandServer/SelfRouter.h"
#include "Pylvan/CommandServer/StatisticsRouter.h"
#include "Pylvan/CommandServer/StoragePolicyRouter.h"
