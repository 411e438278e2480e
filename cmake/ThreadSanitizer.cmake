# ThreadSanitizer builds (PYLVAN_SANITIZE=thread) also build the Qt annotation
# layer, libQtTsanAnnotations.so, which scripts/test --tsan preloads into every
# test process so that the sanitizer sees Qt's synchronisation. The layer itself
# is not instrumented: it only forwards to Qt and reports edges.
if("thread" IN_LIST PYLVAN_SANITIZE)
  add_library(QtTsanAnnotations SHARED ${CMAKE_SOURCE_DIR}/sanitizer/QtTsanAnnotations.cpp)
  target_link_libraries(QtTsanAnnotations PRIVATE Qt5::Core ${CMAKE_DL_LIBS})
  set_target_properties(QtTsanAnnotations PROPERTIES AUTOMOC OFF)
  # The layer's functions stand in for Qt's member functions, and a pointer to
  # a member function with an odd address reads as a virtual one (Itanium
  # ABI): &QObject::deleteLater, resolved to the layer, would call through a
  # garbage vtable slot. Unoptimised and -O1 code does not align functions.
  target_compile_options(QtTsanAnnotations PRIVATE -falign-functions=16)
  get_target_property(_options QtTsanAnnotations COMPILE_OPTIONS)
  if(_options)
    list(FILTER _options EXCLUDE REGEX "^-fsanitize=")
    set_target_properties(QtTsanAnnotations PROPERTIES COMPILE_OPTIONS "${_options}")
  endif()
  get_target_property(_options QtTsanAnnotations LINK_OPTIONS)
  if(_options)
    list(FILTER _options EXCLUDE REGEX "^-fsanitize=")
    set_target_properties(QtTsanAnnotations PROPERTIES LINK_OPTIONS "${_options}")
  endif()
endif()
