#include "Wemba/Networking/TCP/Receiver.h"
