/*
 * Defines the GetAvatarRequest record under its fixed identifier.
 */
#include "Pylvan/Identity/GetAvatarRequest.h"

WEMBA_RECORD_DEFINE(GetAvatarRequest, "ee823ae565f7019b605104d6ace3b8b0")
