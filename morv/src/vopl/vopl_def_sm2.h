// The SM2 curve set-up that the library set-up runs (defined with the SM2 curve code).
#pragma once

int vopl_sm2_init();
