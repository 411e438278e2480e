/*
 * Defines the GetAvatarResponse record under its fixed identifier.
 */
#include "Pylvan/Identity/GetAvatarResponse.h"

WEMBA_RECORD_DEFINE(GetAvatarResponse, "01ed13a84af22ffee2e3c39eaa5b4392")
