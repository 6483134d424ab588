# What the build makes from the browser table (src/ctl/browser_facts.h), into
# TARNWICK_BROWSER_FACTS_DIR: browsers.json for the Windows tests, registration.wxi (the MSI's
# manifest files and registry values) beside a copy of packaging/tarnwick_nmh.wxs, which includes
# it, and the manifests the packages carry. The table is C++: a cross build makes the generator
# for the build machine from the same sources, in a native tree of its own, which builds only
# the generator and what it links (the table's rung of src/ctl, src/wire and src/base).
#
# tarnwick_browser_facts(MANIFESTS_VARIABLE FORMAT IDS_VARIABLE [FORMAT IDS_VARIABLE]...)
# FORMAT is a manifest format of the table (chromium, firefox) and IDS_VARIABLE names the list
# of IDs its manifest lets in; MANIFESTS_VARIABLE receives the manifests' paths.
function(tarnwick_browser_facts manifests_variable)
  set(dir ${TARNWICK_BROWSER_FACTS_DIR})
  if(CMAKE_CROSSCOMPILING)
    include(ExternalProject)
    set(native ${CMAKE_BINARY_DIR}/native-facts)
    set(generator ${native}/build/src/ctl/tarnwick_browser_facts)
    # No build type: unoptimised and without debug information, it compiles fastest. Its dozen
    # files take about 20 CPU seconds; on four jobs it ends long before the MinGW build beside
    # it, and more jobs would only take CPUs from that build.
    ExternalProject_Add(tarnwick_native_browser_facts
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      PREFIX ${native}
      BINARY_DIR ${native}/build
      CMAKE_ARGS -DTARNWICK_TESTS=OFF -DCMAKE_BUILD_TYPE=
      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target tarnwick_browser_facts
        --parallel 4
      BUILD_ALWAYS ON
      BUILD_BYPRODUCTS ${generator}
      INSTALL_COMMAND "")
    set(generator_target tarnwick_native_browser_facts)
  else()
    set(generator $<TARGET_FILE:tarnwick_browser_facts>)
    set(generator_target tarnwick_browser_facts)
  endif()

  set(arguments "")
  set(manifests "")
  set(formats ${ARGN})
  while(formats)
    list(POP_FRONT formats format ids_variable)
    foreach(id IN LISTS ${ids_variable})
      list(APPEND arguments ${format} ${id})
    endforeach()
    list(APPEND manifests ${dir}/com.tarnwick.nmh.${format}.json)
  endwhile()

  configure_file(${PROJECT_SOURCE_DIR}/packaging/tarnwick_nmh.wxs ${dir}/tarnwick_nmh.wxs COPYONLY)
  add_custom_command(
    OUTPUT ${dir}/browsers.json ${dir}/registration.wxi ${manifests}
    COMMAND ${generator} ${dir} ${arguments}
    DEPENDS ${generator_target} ${generator}
    COMMENT "Writing what the browser table tells the tests and the packages"
    VERBATIM)
  add_custom_target(tarnwick_browser_facts_files ALL
    DEPENDS ${dir}/browsers.json ${dir}/registration.wxi ${manifests})
  set(${manifests_variable} ${manifests} PARENT_SCOPE)
endfunction()
