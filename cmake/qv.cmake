# qv_modulo(nome FONTES ... DEPENDE ...): biblioteca estática de um módulo.
function(qv_modulo nome)
  cmake_parse_arguments(A "" "" "FONTES;DEPENDE" ${ARGN})
  add_library(qv_${nome} STATIC ${A_FONTES})
  target_include_directories(qv_${nome} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/gerado)
  target_compile_options(qv_${nome} PRIVATE ${QV_AVISOS})
  target_link_libraries(qv_${nome} PUBLIC ${A_DEPENDE})
endfunction()

# qv_teste(nome ROTULOS ... FONTES ... DEPENDE ...): executável GoogleTest registrado no CTest.
# O primeiro rótulo é o módulo; "par" para testes com servidor real, "gui" para os que pedem Xvfb.
function(qv_teste nome)
  cmake_parse_arguments(A "" "TEMPO" "ROTULOS;FONTES;DEPENDE" ${ARGN})
  add_executable(${nome} ${A_FONTES})
  target_compile_options(${nome} PRIVATE ${QV_AVISOS})
  target_include_directories(${nome} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${nome} PRIVATE ${A_DEPENDE} GTest::gmock GTest::gtest_main)
  add_test(NAME ${nome} COMMAND ${nome})
  if(NOT A_TEMPO AND "gui" IN_LIST A_ROTULOS)
    set(A_TEMPO 900)
  elseif(NOT A_TEMPO)
    set(A_TEMPO 300)
  endif()
  set_tests_properties(${nome} PROPERTIES LABELS "${A_ROTULOS}" TIMEOUT ${A_TEMPO}
    ENVIRONMENT "QV_FONTES=${CMAKE_SOURCE_DIR};QV_BUILD=${CMAKE_BINARY_DIR}")
  # Os de tela dividem o mesmo Xvfb e o mesmo barramento de sessão; os com par real (e os de tela)
  # dividem o mesmo chaveiro: um de cada vez em cada recurso.
  set(travas)
  if("gui" IN_LIST A_ROTULOS)
    list(APPEND travas tela cofre)
  elseif("par" IN_LIST A_ROTULOS)
    list(APPEND travas cofre)
  endif()
  if(travas)
    set_tests_properties(${nome} PROPERTIES RESOURCE_LOCK "${travas}")
  endif()
endfunction()

# qv_testes_da_pasta(modulo DEPENDE ...): cada tests/<modulo>/teste_*.cpp vira um executável.
# Rótulos: o módulo; "par" quando o nome tem _par_ (servidor real); "gui" quando tem _gui_.
function(qv_testes_da_pasta modulo)
  cmake_parse_arguments(A "" "" "DEPENDE" ${ARGN})
  file(GLOB fontes CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/teste_*.cpp)
  foreach(f IN LISTS fontes)
    get_filename_component(n ${f} NAME_WE)
    set(rot ${modulo})
    if(n MATCHES "_par_")
      list(APPEND rot par)
    endif()
    if(n MATCHES "_gui_")
      list(APPEND rot gui)
    endif()
    qv_teste(${modulo}_${n} ROTULOS ${rot} FONTES ${f} DEPENDE ${A_DEPENDE})
  endforeach()
endfunction()

# qv_fuzz(nome FONTES ... PACOTES ... ARGS ... ROTULOS ...): alvo libFuzzer compilado à parte com
# clang (o resto do projeto pode ser g++) e uma rodada curta como teste do CTest.
# O primeiro corpus (onde o libFuzzer grava) fica no build; ARGS pode trazer pastas de sementes.
function(qv_fuzz nome)
  cmake_parse_arguments(A "" "" "FONTES;PACOTES;ARGS;ROTULOS" ${ARGN})
  find_program(QV_CLANGXX NAMES clang++ clang++-14)
  if(NOT QV_CLANGXX)
    message(FATAL_ERROR "QV_FUZZ pede clang++ (pacotes clang e libclang-rt-14-dev)")
  endif()
  pkg_check_modules(PC_${nome} REQUIRED ${A_PACOTES})
  set(inc)
  foreach(d IN LISTS PC_${nome}_INCLUDE_DIRS)
    list(APPEND inc -I${d})
  endforeach()
  set(alvo ${CMAKE_CURRENT_BINARY_DIR}/${nome})
  add_custom_command(
    OUTPUT ${alvo}
    COMMAND ${QV_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
            -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_BINARY_DIR}/gerado ${inc} ${A_FONTES} ${PC_${nome}_LDFLAGS} -o ${alvo}
    DEPENDS ${A_FONTES}
    COMMENT "libFuzzer: ${nome}"
    VERBATIM)
  add_custom_target(${nome}_alvo ALL DEPENDS ${alvo})
  set(QV_FUZZ_SEGUNDOS 30 CACHE STRING "Duração de cada rodada de fuzzing no CTest")
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/corpus_${nome})
  # Semente e número de rodadas fixos: a rodada do CTest é a mesma a cada vez (as longas, à mão).
  set(QV_FUZZ_RODADAS 40000 CACHE STRING "Entradas de cada rodada de fuzzing no CTest")
  add_test(NAME ${nome}_curto
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            ${alvo} -seed=1 -runs=${QV_FUZZ_RODADAS} -max_total_time=${QV_FUZZ_SEGUNDOS}
            -rss_limit_mb=2048 -timeout=10
            ${CMAKE_CURRENT_BINARY_DIR}/corpus_${nome} ${A_ARGS})
  set_tests_properties(${nome}_curto PROPERTIES LABELS "${A_ROTULOS};fuzz" TIMEOUT 300)
endfunction()
