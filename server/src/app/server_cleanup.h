// The process's signing state released at the end: token modules, signing log, SM2 curve,
// selected certificate and result texts. The listener thread owns that state and releases it once,
// after its last request; Exit only asks it to stop.
#pragma once

// Releases the state on its first call; later calls do nothing. 0.
int ServerCleanup();
// How often the releases ran (tests).
int serverCleanupRuns();
