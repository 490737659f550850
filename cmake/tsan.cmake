# KIV_TSAN: a ThreadSanitizer build of the tests that run threads: the channels (and the queue of
# record batches with their pool), the capture's packet reader and worker pool, the file
# follower and its discovery, the log sources that follow files, the publisher and watchdog
# (through the whole program), and the network receivers. Only these tests are made in such a
# build, labelled "tsan"; scripts/test runs them with `ctest -L tsan`. A race report fails the
# test (TSan's exit status).
#
# Included from the top-level CMakeLists.txt before the modules.

option(KIV_TSAN "Build the threaded tests with ThreadSanitizer" OFF)

# Test files (by name, without .cpp) that the ThreadSanitizer build keeps. Of the PHP endpoint,
# the server's tests over loopback (its event loop and workers); its posters are cpp-httplib
# clients, each used by one thread.
set(KIV_TSAN_TESTS
    "^(channel|packet_reader|capture_file_replay|process_packet|file_follower|tail_files|every_match_tail|checkpoint_keeper|apache_log_sources|nginx_log_sources|regexp_log_capture|logger|app_integration|metrics_integration|nats_failover|nats_refusal|nats_reconnect|jetstream_publishing|jetstream_bound|reject_log|record_queue|record_sender|syslog_.*)_test$"
)
set(KIV_TSAN_TESTS "${KIV_TSAN_TESTS}|^(php_server|php_post)_test$")

if(KIV_TSAN)
  if(KIV_SANITIZE)
    message(FATAL_ERROR "KIV_TSAN cannot be combined with KIV_SANITIZE")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(KIV_SANITIZED)
endif()
