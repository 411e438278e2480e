#include "Wemba/Networking/TCP/Initiator.h"
