# Fails when a 32-bit x86 binary imports a C library function in its 32-bit
# form: the file functions without large-file support (stat, open, fopen ...:
# EOVERFLOW on a file of 2 GiB or more or an inode number above 2^32) and the
# time functions with a 32-bit time_t (gettimeofday, nanosleep ...: wrong
# after 2038). Built with _FILE_OFFSET_BITS=64 and _TIME_BITS=64, a binary
# imports open64, fopen64, __stat64_time64, __gettimeofday64 and so on
# instead. Also fails on Boost.Filesystem's time functions, which pass a
# time_t into a library built with 32-bit time.
#
#   cmake -DOBJDUMP=objdump -DBINARIES="a;b" -P check_large_file_imports.cmake
cmake_minimum_required(VERSION 3.18)
if(NOT OBJDUMP)
  set(OBJDUMP objdump)
endif()

set(file_functions
  open openat creat fopen freopen tmpfile
  stat fstat lstat fstatat __xstat __fxstat __lxstat __fxstatat
  truncate ftruncate lseek pread pwrite preadv pwritev
  readdir readdir_r scandir scandirat alphasort versionsort getdirentries
  fseeko ftello fgetpos fsetpos mmap
  statfs fstatfs statvfs fstatvfs getrlimit setrlimit prlimit
  posix_fadvise posix_fallocate fallocate lockf glob globfree ftw nftw
  mkstemp mkostemp mkstemps mkostemps sendfile fcntl)
set(time_functions
  stat64 fstat64 lstat64 fstatat64 __xstat64 __fxstat64 __lxstat64 __fxstatat64
  time gettimeofday settimeofday clock_gettime clock_settime clock_getres clock_nanosleep
  nanosleep localtime localtime_r gmtime gmtime_r mktime timegm timelocal ctime ctime_r
  difftime utime utimes futimes lutimes futimesat utimensat futimens
  select pselect ppoll sigtimedwait sem_timedwait sem_clockwait
  pthread_cond_timedwait pthread_cond_clockwait pthread_mutex_timedlock
  pthread_mutex_clocklock pthread_rwlock_timedrdlock pthread_rwlock_timedwrlock
  pthread_rwlock_clockrdlock pthread_rwlock_clockwrlock pthread_timedjoin_np
  pthread_clockjoin_np timer_settime timer_gettime timerfd_settime timerfd_gettime
  setitimer getitimer getrusage wait3 wait4 ioctl sched_rr_get_interval adjtime
  clock_adjtime ntp_gettime ntp_gettimex recvmmsg sendmsg recvmsg getsockopt setsockopt
  mq_timedsend mq_timedreceive aio_suspend cnd_timedwait mtx_timedlock thrd_sleep
  timespec_get timespec_getres msgctl semctl shmctl semtimedop)

set(faults "")
foreach(binary IN LISTS BINARIES)
  execute_process(COMMAND ${OBJDUMP} -T ${binary}
    OUTPUT_VARIABLE table ERROR_VARIABLE problem RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -T ${binary} failed: ${problem}")
  endif()
  execute_process(COMMAND ${OBJDUMP} -T -C ${binary} OUTPUT_VARIABLE demangled RESULT_VARIABLE rc)
  string(REGEX MATCHALL "[^\n]+" lines "${table}")
  set(imports "")
  foreach(line IN LISTS lines)
    # "00000000      DF *UND*  00000000 (GLIBC_2.1)  fopen"
    if(line MATCHES "\\*UND\\*.*[ \t]([^ \t]+)$")
      list(APPEND imports "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  foreach(name IN LISTS imports)
    if(name IN_LIST file_functions)
      list(APPEND faults "${binary} imports the 32-bit ${name} (no large-file support)")
    elseif(name IN_LIST time_functions)
      list(APPEND faults "${binary} imports ${name} with a 32-bit time_t")
    endif()
  endforeach()
  string(REGEX MATCHALL "boost::filesystem::[a-z_:]*(last_write_time|creation_time)" times
    "${demangled}")
  foreach(name IN LISTS times)
    list(APPEND faults "${binary} imports ${name}, which passes a time_t to a library built with 32-bit time")
  endforeach()
  list(LENGTH imports count)
  message(STATUS "${binary}: ${count} imports checked")
endforeach()
if(faults)
  list(REMOVE_DUPLICATES faults)
  list(SORT faults)
  foreach(fault IN LISTS faults)
    message(STATUS "${fault}")
  endforeach()
  list(LENGTH faults count)
  message(FATAL_ERROR "${count} imports of 32-bit file or time functions")
endif()
