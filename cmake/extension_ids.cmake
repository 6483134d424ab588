# The extension-ID rules of the registration program (src/ctl/extension_id.cc), for checks at
# configure time, where the Windows code cannot run. tests/ctl/extension_id_cases.txt holds the
# cases both must agree on.

# A Chrome, Edge or Chromium extension ID: 32 letters from a to p.
function(tarnwick_is_chrome_extension_id id result)
  string(LENGTH "${id}" length)
  if(length EQUAL 32 AND "${id}" MATCHES "^[a-p]+$")
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

# A Firefox add-on ID: name@domain of ASCII letters, digits, '.', '_' and '-' (the name may be
# empty), or a GUID in braces; at most 80 characters.
function(tarnwick_is_firefox_addon_id id result)
  set(hex "[0-9A-Fa-f]")
  string(REPEAT "${hex}" 4 hex4)
  string(REPEAT "${hex}" 8 hex8)
  string(REPEAT "${hex}" 12 hex12)
  set(guid "^{${hex8}-${hex4}-${hex4}-${hex4}-${hex12}}$")
  set(word "[A-Za-z0-9._-]")
  string(LENGTH "${id}" length)
  if(length GREATER 0 AND length LESS_EQUAL 80 AND
     ("${id}" MATCHES "${guid}" OR "${id}" MATCHES "^${word}*@${word}+$"))
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Stops the configure step at the first ID of the list in VARIABLE that breaks the rules of
# FAMILY (chrome or firefox), naming the variable and the value.
function(tarnwick_check_extension_ids variable family)
  foreach(id IN LISTS ${variable})
    if(family STREQUAL "chrome")
      tarnwick_is_chrome_extension_id("${id}" ok)
      set(rule "32 letters from a to p")
    else()
      tarnwick_is_firefox_addon_id("${id}" ok)
      set(rule "name@domain of letters, digits, '.', '_', '-', or {GUID}, at most 80 characters")
    endif()
    if(NOT ok)
      message(FATAL_ERROR "${variable}: \"${id}\" is not a ${family} extension ID (${rule})")
    endif()
  endforeach()
endfunction()
