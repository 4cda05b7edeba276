// CA de teste criada na hora com o openssl da linha de comando, e certificados de servidor.
#pragma once

#include <string>

namespace qv::teste {

struct CertServidor {
  std::string cert_pem_arquivo;  // certificado (cadeia) em PEM
  std::string chave_pem_arquivo;  // chave privada em PEM
};

struct CaTeste {
  std::string pasta;
  std::string ca_pem;          // texto PEM da CA (para Ambiente::raizes_pem)
  std::string ca_pem_arquivo;  // arquivo da CA
  // Certificado de servidor para o nome dado (SAN DNS), assinado pela CA; criado uma vez.
  CertServidor servidor(const std::string& host) const;
};

// A CA do processo de teste (uma só, em $QV_BUILD/teste-ca ou pasta temporária).
const CaTeste& ca_teste();
// Outra CA, fora das raízes de confiança (para testar recusa).
const CaTeste& ca_estranha();

}  // namespace qv::teste
