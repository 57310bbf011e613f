// The process's signing state released at the end: token modules, signing log, SM2 curve,
// OpenSSL's legacy provider, selected certificate and result texts. The listener thread owns
// that state and releases it once, after its last request; Exit only asks it to stop.
#pragma once

// Releases the state on its first call; later calls do nothing. 0.
int ServerCleanup();
// Arms the release for a listener thread about to start: its state is then released once
// again at its end, as at the start of a run.
void ServerCleanupArm();
// How often the releases ran (tests).
int serverCleanupRuns();
