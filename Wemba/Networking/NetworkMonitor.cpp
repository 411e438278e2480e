/*
 * Gives the base monitor its constructor and destructor; it watches nothing itself.
 */
#include "Wemba/Networking/NetworkMonitor.h"

NetworkMonitor::NetworkMonitor(QObject* parent) : QObject(parent) {}

NetworkMonitor::~NetworkMonitor() = default;
