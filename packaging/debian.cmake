# The Debian packages, made by CPack's DEB generator from the install rules of install.cmake:
#   ostragate          the filter, the Apache and nginx host modules, the configuration program
#   ostragate-samples  the sample login pages (optional: they are samples, not the product)
# scripts/package.sh builds them from a clean build directory and checks them with lintian.
set(debian ${CMAKE_CURRENT_LIST_DIR}/debian)

# Documentation every Debian package carries: copyright and (native package) changelog.gz.
execute_process(COMMAND gzip -9n -c ${debian}/changelog OUTPUT_FILE ${staging}/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${debian}/changelog)
foreach(component_package product:ostragate samples:ostragate-samples)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${debian}/copyright ${staging}/changelog.gz DESTINATION share/doc/${package}
          PERMISSIONS ${lib_mode} COMPONENT ${component})
endforeach()

# The module's binary interface: the Apache API version it was built against, as every Debian
# Apache module package depends on it (dh_apache2 does the same).
set(apache_depends "")
if(TARGET mod_isapi_filter)
  execute_process(COMMAND ${OSTRA_APXS} -q INCLUDEDIR OUTPUT_VARIABLE apache_include
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  file(STRINGS ${apache_include}/ap_mmn.h mmn REGEX "^#define MODULE_MAGIC_NUMBER_MAJOR ")
  string(REGEX MATCH "[0-9]+" mmn "${mmn}")
  set(apache_depends "apache2-api-${mmn}, apache2-bin (>= 2.4.16)")
endif()
# The nginx module's: the nginx ABI that Debian's nginx provides and its module packages depend
# on (dh_nginx reads it from the same file). With both modules, either server will do: the
# package installs beside Apache, beside nginx, or both.
set(product_breaks "")
if(TARGET ngx_http_isapi_filter_module)
  file(STRINGS ${OSTRA_NGINX_SOURCE}/debian/libnginx-mod.abisubstvars nginx_abi REGEX "^nginx:abi=")
  string(REGEX REPLACE "^nginx:abi=" "" nginx_abi "${nginx_abi}")
  if(apache_depends)
    set(apache_depends "apache2-api-${mmn} | ${nginx_abi}")
    set(product_breaks "apache2-bin (<< 2.4.16)")
  else()
    set(apache_depends "${nginx_abi}")
  endif()
endif()

# Conffiles: everything the packages ship under /etc.
set(nginx_conffiles "")
if(TARGET ngx_http_isapi_filter_module)
  set(nginx_conffiles "/etc/nginx/sites-available/ostragate\n")
endif()
file(WRITE ${staging}/product.conffiles
     "${OSTRA_APACHE_CONF_DIR}/mods-available/isapi_filter.conf\n"
     "${OSTRA_APACHE_CONF_DIR}/mods-available/isapi_filter.load\n" "${nginx_conffiles}")
file(WRITE ${staging}/samples.conffiles
     "${OSTRA_APACHE_CONF_DIR}/conf-available/ostragate-samples.conf\n")
# Control members must carry their own names.
foreach(script ostragate.postinst ostragate.prerm ostragate.postrm ostragate-samples.prerm
               ostragate-samples.postrm)
  string(REGEX REPLACE "^ostragate-samples\\." "samples/" member ${script})
  string(REGEX REPLACE "^ostragate\\." "product/" member ${member})
  configure_file(${debian}/${script} ${staging}/control/${member} COPYONLY)
endforeach()
configure_file(${staging}/product.conffiles ${staging}/control/product/conffiles COPYONLY)
configure_file(${staging}/samples.conffiles ${staging}/control/samples/conffiles COPYONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostragate)
# The Debian version is the product version and the packaging's own revision, which the
# changelog's newest entry gives; an entry for another product version stops the configure step.
file(STRINGS ${debian}/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^ostragate \\(([^)]+)-([0-9A-Za-z.+~]+)\\) ")
  message(FATAL_ERROR "${debian}/changelog: its first line names no version with a revision")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL OSTRA_PRODUCT_VERSION)
  message(FATAL_ERROR "${debian}/changelog: its newest entry is for ${CMAKE_MATCH_1}, the "
                      "product is ${OSTRA_PRODUCT_VERSION}")
endif()
set(OSTRA_DEBIAN_VERSION ${OSTRA_PRODUCT_VERSION}-${CMAKE_MATCH_2})
set(CPACK_PACKAGE_VERSION ${OSTRA_PRODUCT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
set(CPACK_PACKAGE_VENDOR "Ostragate developers")
set(CPACK_PACKAGE_CONTACT "Ostragate developers <ostragate@example.org>")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/_CPack)
# Absolute destinations (/etc/apache2, Apache's module directory) need DESTDIR installs.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr) # the prefix of the install that DESTDIR stages
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL product samples)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON) # dpkg-shlibdeps on every binary
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PRODUCT_PACKAGE_NAME ostragate)
set(CPACK_DEBIAN_PRODUCT_PACKAGE_DEPENDS "${apache_depends}")
set(CPACK_DEBIAN_PRODUCT_PACKAGE_BREAKS "${product_breaks}")
# The desktop entry starts the program as root through pkexec.
set(CPACK_DEBIAN_PRODUCT_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PRODUCT_PACKAGE_CONTROL_EXTRA
    ${staging}/control/product/postinst ${staging}/control/product/prerm
    ${staging}/control/product/postrm ${staging}/control/product/conffiles)
set(CPACK_COMPONENT_PRODUCT_DESCRIPTION
    "login gate for a webmail site, as an Apache httpd module
Ostragate decides for every request to the protected site, from its path,
the client address and a signed session cookie, whether it passes, is sent
to the login pages with its return address, or is refused. It keeps
sessions alive, ends them on the logout path and hands the user name to the
site in a request header.
.
This package holds the filter module (/usr/lib/ostragate/Ostragate.so),
the Apache module that hosts it (isapi_filter, enabled on installation),
the command-line tool ostractl and, when built, the configuration program
Ostrapanel. The configuration is kept in /etc/ostragate/config.xml.")

set(CPACK_DEBIAN_SAMPLES_PACKAGE_NAME ostragate-samples)
set(CPACK_DEBIAN_SAMPLES_PACKAGE_DEPENDS "ostragate (= ${OSTRA_DEBIAN_VERSION})")
set(CPACK_DEBIAN_SAMPLES_PACKAGE_CONTROL_EXTRA
    ${staging}/control/samples/prerm ${staging}/control/samples/postrm
    ${staging}/control/samples/conffiles)
set(CPACK_COMPONENT_SAMPLES_DESCRIPTION
    "login gate for a webmail site - sample login pages
Sample login pages for Ostragate: a sign-in form that checks users against
an htpasswd file and mints the session cookie that the filter verifies.
They show what real login pages must do; they are not meant for production.
.
Apache serves them under the filter's virtual web path once the
configuration ostragate-samples is enabled (a2enconf ostragate-samples).")

include(CPack)
