# Makes the release folder: the programs, the zip, the two MSI packages and SHA256SUMS, signed
# when a certificate is given. Run by the `release` target:
#   cmake -DRELEASE_DIR=… -DWORK_DIR=… -DSOURCE_DIR=… -DVERSION=… -DPACKAGE_NAME=…
#         -DPROGRAMS=exe;… -DMSI_PROGRAMS=name.exe;… -DZIP_FILES=file;… -DMANIFESTS=file;…
#         -DWXS=… -DWIXL=… -DZIP=… -DPRODUCT_CODE_user=… -DPRODUCT_CODE_machine=…
#         [-DSIGN_PKCS12=… -DOSSLSIGNCODE=… [-DSIGN_PASSWORD_FILE=…] [-DSIGN_TIMESTAMP_URL=…]]
#         -P release.cmake
# The password comes from SIGN_PASSWORD_FILE or the environment variable TARNWICK_SIGN_PASSWORD;
# it never appears on a command line. The release folder is filled only once every step worked,
# so a failed run leaves it empty.
cmake_minimum_required(VERSION 3.25)

foreach(required RELEASE_DIR WORK_DIR SOURCE_DIR VERSION PACKAGE_NAME PROGRAMS MSI_PROGRAMS
        ZIP_FILES MANIFESTS WXS WIXL ZIP PRODUCT_CODE_user PRODUCT_CODE_machine)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "release.cmake: ${required} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${RELEASE_DIR}" "${WORK_DIR}")
file(MAKE_DIRECTORY "${RELEASE_DIR}" "${WORK_DIR}")

# One time for every file in the packages: SOURCE_DATE_EPOCH, else the commit time of a git
# checkout, else the earliest time a zip can hold.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
elseif(EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    set(epoch 315532800)
  endif()
else()
  set(epoch 315532800)
endif()
if(NOT epoch MATCHES "^[0-9]+$" OR epoch LESS 315532800)
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a count of seconds from 1980 on, not \"${epoch}\"")
endif()

# Every failure goes through here: no password file and no partial release stay behind.
set(secret_dir "${WORK_DIR}/secret")
function(fail)
  file(REMOVE_RECURSE "${secret_dir}" "${RELEASE_DIR}")
  file(MAKE_DIRECTORY "${RELEASE_DIR}")
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    fail("${command} failed (${status}):\n${out}")
  endif()
endfunction()

# Same permissions and times whoever builds where: both end up in the zip and the cabinet.
function(settle)
  foreach(path IN LISTS ARGN)
    if(IS_DIRECTORY "${path}")
      file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
        GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
  run(touch -h -d "@${epoch}" ${ARGN})
endfunction()

# Signing. The password file lives only while the signing runs, readable by its owner alone.
set(signing FALSE)
if(SIGN_PKCS12)
  set(signing TRUE)
  if(NOT OSSLSIGNCODE)
    message(FATAL_ERROR "signing: osslsigncode not found (Debian package osslsigncode)")
  endif()
  if(NOT EXISTS "${SIGN_PKCS12}")
    message(FATAL_ERROR "signing: the certificate file ${SIGN_PKCS12} does not exist")
  endif()
  if(SIGN_PASSWORD_FILE)
    if(NOT EXISTS "${SIGN_PASSWORD_FILE}")
      message(FATAL_ERROR "signing: the password file ${SIGN_PASSWORD_FILE} does not exist")
    endif()
    set(password_file "${SIGN_PASSWORD_FILE}")
  elseif(DEFINED ENV{TARNWICK_SIGN_PASSWORD})
    file(MAKE_DIRECTORY "${secret_dir}")
    file(CHMOD "${secret_dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    set(password_file "${secret_dir}/password")
    file(TOUCH "${password_file}")
    file(CHMOD "${password_file}" PERMISSIONS OWNER_READ OWNER_WRITE)
    file(WRITE "${password_file}" "$ENV{TARNWICK_SIGN_PASSWORD}")
  else()
    message(FATAL_ERROR "signing: no password for ${SIGN_PKCS12}: set the environment variable "
      "TARNWICK_SIGN_PASSWORD or the cache variable TARNWICK_SIGN_PASSWORD_FILE")
  endif()
  set(timestamp "")
  if(SIGN_TIMESTAMP_URL)
    set(timestamp -ts "${SIGN_TIMESTAMP_URL}")
  endif()
endif()

# Copies IN to OUT, signed when signing is on. osslsigncode writes a temporary file beside OUT,
# which takes OUT's place only when it succeeded.
function(sign_or_copy in out)
  if(NOT signing)
    file(COPY_FILE "${in}" "${out}")
    return()
  endif()
  get_filename_component(name "${out}" NAME)
  file(REMOVE "${out}.signing")
  execute_process(
    COMMAND "${OSSLSIGNCODE}" sign -pkcs12 "${SIGN_PKCS12}" -readpass "${password_file}"
      -h sha256 -n "Tarnwick native-messaging host" ${timestamp} -in "${in}" -out "${out}.signing"
    RESULT_VARIABLE status OUTPUT_VARIABLE out_text ERROR_VARIABLE out_text)
  if(NOT status EQUAL 0)
    file(REMOVE "${out}.signing")
    set(hint "")
    if(out_text MATCHES "PKCS#?12|pkcs12|mac verify|password")
      set(hint " The certificate could not be read: is the password right?")
    endif()
    fail("signing ${name} with ${SIGN_PKCS12} failed.${hint}\nosslsigncode said:\n${out_text}")
  endif()
  file(RENAME "${out}.signing" "${out}")
endfunction()

# The programs, signed first so that the packages carry the signed files.
set(programs_dir "${WORK_DIR}/programs")
file(MAKE_DIRECTORY "${programs_dir}")
set(program_names "")
foreach(program IN LISTS PROGRAMS)
  get_filename_component(name "${program}" NAME)
  sign_or_copy("${program}" "${programs_dir}/${name}")
  list(APPEND program_names "${name}")
endforeach()

# The zip, for extension developers: one folder, its files in a fixed order, without the
# owner's ID or extra times (-X).
set(zip_root "${WORK_DIR}/zip")
set(zip_dir "${zip_root}/${PACKAGE_NAME}")
file(MAKE_DIRECTORY "${zip_dir}")
set(zip_entries "")
set(zip_paths "${zip_dir}")
foreach(name IN LISTS program_names)
  file(COPY_FILE "${programs_dir}/${name}" "${zip_dir}/${name}")
endforeach()
foreach(file IN LISTS ZIP_FILES)
  get_filename_component(name "${file}" NAME)
  file(COPY_FILE "${file}" "${zip_dir}/${name}")
endforeach()
file(GLOB zip_names RELATIVE "${zip_dir}" "${zip_dir}/*")
list(SORT zip_names)
foreach(name IN LISTS zip_names)
  list(APPEND zip_entries "${PACKAGE_NAME}/${name}")
  list(APPEND zip_paths "${zip_dir}/${name}")
endforeach()
settle(${zip_paths})
set(zip_file "${WORK_DIR}/${PACKAGE_NAME}.zip")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC "${ZIP}" -X -q -D "${zip_file}" ${zip_entries}
  WORKING_DIRECTORY "${zip_root}" RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  fail("zip failed (${status}): ${err}")
endif()

# The MSI packages, for users and administrators: the host, the registration program and the
# manifests. The stand-in application stays out: it serves the application's own pipe.
set(payload "${WORK_DIR}/msi-payload")
file(MAKE_DIRECTORY "${payload}")
set(payload_paths "")
set(with_ctl no)
foreach(name IN LISTS MSI_PROGRAMS)
  if(NOT EXISTS "${programs_dir}/${name}")
    fail("release.cmake: ${name} is to go into the MSI but is not among PROGRAMS")
  endif()
  file(COPY_FILE "${programs_dir}/${name}" "${payload}/${name}")
  list(APPEND payload_paths "${payload}/${name}")
  if(name STREQUAL "tarnwick_nmh_ctl.exe")
    set(with_ctl yes)
  endif()
endforeach()
foreach(manifest IN LISTS MANIFESTS)
  get_filename_component(name "${manifest}" NAME)
  file(COPY_FILE "${manifest}" "${payload}/${name}")
  list(APPEND payload_paths "${payload}/${name}")
endforeach()
settle(${payload_paths})
set(msi_names "")
foreach(scope user machine)
  set(name "${PACKAGE_NAME}-${scope}.msi")
  set(unsigned "${WORK_DIR}/unsigned-${name}")
  # wixl takes only relative paths to the files it packs.
  execute_process(COMMAND "${WIXL}" -a x64 -D Scope=${scope} -D Version=${VERSION}
      -D ProductCode=${PRODUCT_CODE_${scope}} -D Payload=. -D WithCtl=${with_ctl}
      -o "${unsigned}" "${WXS}"
    WORKING_DIRECTORY "${payload}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    fail("wixl failed to make ${name} (${status}):\n${out}")
  endif()
  sign_or_copy("${unsigned}" "${WORK_DIR}/${name}")
  list(APPEND msi_names "${name}")
endforeach()

file(REMOVE_RECURSE "${secret_dir}")

# Everything worked: fill the release folder, then the checksums over every file in it.
set(shipped ${program_names} "${PACKAGE_NAME}.zip" ${msi_names})
foreach(name IN LISTS shipped)
  if(name IN_LIST program_names)
    file(COPY_FILE "${programs_dir}/${name}" "${RELEASE_DIR}/${name}")
  else()
    file(COPY_FILE "${WORK_DIR}/${name}" "${RELEASE_DIR}/${name}")
  endif()
endforeach()
list(SORT shipped)
set(sums "")
foreach(name IN LISTS shipped)
  file(SHA256 "${RELEASE_DIR}/${name}" hash)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${RELEASE_DIR}/SHA256SUMS" "${sums}")
