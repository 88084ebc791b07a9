#pragma once

// morvane-tool serve under wrk on loopback at 1, 8 and 64 clients:
// requests/s and latency percentiles, beside the library's one-record call.
void run_serve_load();
