#include "Wemba/Networking/PeerCertificateRequest.h"

WEMBA_RECORD_DEFINE(PeerCertificateRequest, "7d0d04f899871332d24def3d0345919b")
