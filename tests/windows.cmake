# System message texts and the report on a redirected standard error.
tarnwick_test(host_error_report_win32_test
  SOURCES host/error_report_win32_test.cc
  LIBS tarnwick_host_win32)

# The pipe name from the real environment, and the peer check against a pipe served by a
# second process of the test itself.
tarnwick_test(app_link_win32_test NO_MAIN
  SOURCES app_link/pipe_name_win32_test.cc app_link/peer_system_win32_test.cc
  LIBS tarnwick_app_link_win32 ntdll)
