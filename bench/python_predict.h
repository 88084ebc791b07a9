#pragma once

// predict_proba of the Python package over 100,000 records against
// morvane_predict called from C on the same records, on one thread and on
// every CPU, as ratios of the times.
void run_python_predict_rates();
