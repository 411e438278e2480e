/*
 * Defines the interface's virtual destructor out of line.
 */
#include "Wemba/Util/INetworkAccessManager.h"

INetworkAccessManager::~INetworkAccessManager() = default;
