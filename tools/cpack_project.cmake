# CPack's project config file: cpack reads it before it writes a package. It sets
# SOURCE_DATE_EPOCH to the date of the changelog's latest entry, so that every time
# stamp in the .deb is that date and two builds of one commit give the same bytes. A
# SOURCE_DATE_EPOCH already given (a distribution's build) is left as it is.

# Seconds since 1970-01-01 00:00:00 UTC of a date in the changelog's form,
# "Mon, 21 Dec 2026 12:00:00 +0000", into OUT.
function(virelo_epoch_of date out)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(NOT date MATCHES "^[A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([+-])([0-9][0-9])([0-9][0-9])$")
    message(FATAL_ERROR "the changelog's date \"${date}\" is not of the form \"Mon, 21 Dec 2026 12:00:00 +0000\"")
  endif()
  set(day ${CMAKE_MATCH_1})
  set(month_name ${CMAKE_MATCH_2})
  set(year ${CMAKE_MATCH_3})
  math(EXPR time_of_day "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
  math(EXPR offset "${CMAKE_MATCH_7}(${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")
  list(FIND months ${month_name} month)
  if(month LESS 0)
    message(FATAL_ERROR "the changelog's date \"${date}\" names no month")
  endif()
  # Days since 1970-01-01 by the proleptic Gregorian calendar, the year taken to begin
  # on 1 March so that a leap day is the last day of its year.
  math(EXPR month "${month} + 1")
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  math(EXPR seconds "${days} * 86400 + ${time_of_day} - ${offset}")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

if(CPACK_GENERATOR STREQUAL "DEB" AND "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  file(STRINGS "${CPACK_VIRELO_CHANGELOG}" trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
  if(NOT trailer MATCHES ">  (.*)$")
    message(FATAL_ERROR "${CPACK_VIRELO_CHANGELOG} has no entry's trailer line \" -- NAME <MAIL>  DATE\"")
  endif()
  virelo_epoch_of("${CMAKE_MATCH_1}" epoch)
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
