# System message texts and the report on a redirected standard error.
tarnwick_test(host_error_report_win32_test
  SOURCES host/error_report_win32_test.cc
  LIBS tarnwick_host_win32)
