#!/usr/bin/env python3
"""Gera mensagens de teste com o pacote email do Python, uma por arquivo, na pasta dada."""
import sys
from email.message import EmailMessage, Message
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.utils import formatdate
from email import policy
from pathlib import Path

PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082")
saida = Path(sys.argv[1])
saida.mkdir(parents=True, exist_ok=True)


def grava(nome, m):
    dados = m.as_bytes(policy=policy.SMTP) if isinstance(m, Message) else m
    (saida / (nome + ".eml")).write_bytes(dados)


def base(m, assunto):
    m["From"] = "Ana Remetente <ana@fora.test>"
    m["To"] = "Bia <bia@teste.test>"
    m["Subject"] = assunto
    m["Date"] = "Tue, 05 Mar 2024 14:07:09 -0300"
    m["Message-ID"] = "<%s@fora.test>" % assunto.replace(" ", "-")
    return m


alt = base(EmailMessage(), "alternativa")
alt.set_content("texto simples AT&T")
alt.add_alternative("<p>html <b>rico</b> <img src='https://imagens.test/p.png'></p>", subtype="html")
grava("alternativa", alt)

rel = base(EmailMessage(), "relacionada")
rel.set_content("veja a imagem")
rel.add_alternative("<p>imagem: <img src='cid:Img1.PART'></p>", subtype="html")
rel.get_payload()[1].add_related(PNG, "image", "png", cid="<Img1.part>")
grava("relacionada", rel)

fora = base(EmailMessage(), "encaminhada")
fora.set_content("segue a mensagem")
dentro = base(EmailMessage(), "de dentro")
dentro.set_content("corpo de dentro")
fora.add_attachment(dentro)
grava("encaminhada", fora)

nomes = base(EmailMessage(), "nomes")
nomes.set_content("anexos com nomes codificados")
nomes.add_attachment(b"%PDF-1.4\n", maintype="application", subtype="pdf", filename="relatório final.pdf")
nomes.add_attachment(b"dados", maintype="application", subtype="octet-stream",
                     filename=("utf-8", "pt", "planilha ç.xls"))
grava("nomes", nomes)
# Nome em RFC 2047 dentro do parâmetro (forma antiga, ainda comum).
grava("nome_2047", (
    b"From: a@fora.test\r\nSubject: 2047\r\nMIME-Version: 1.0\r\n"
    b"Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\noi\r\n"
    b"--b\r\nContent-Type: application/pdf; name=\"=?UTF-8?Q?notifica=C3=A7=C3=A3o.pdf?=\"\r\n"
    b"Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--b--\r\n"))

grava("fronteira_quebrada", (
    b"From: a@fora.test\r\nSubject: quebrada\r\nMIME-Version: 1.0\r\n"
    b"Content-Type: multipart/mixed; boundary=\"certa\"\r\n\r\n--errada\r\nContent-Type: text/plain\r\n\r\n"
    b"texto\r\n--certa\r\nContent-Type: text/html\r\n\r\n<p>sem fim"))

for nome, cs, texto in [("latin1", "iso-8859-1", "Olá, ação"), ("cp1252", "windows-1252", "preço €5 “aspas”"),
                        ("sjis", "shift_jis", "日本語のメール")]:
    m = base(Message(), "charset " + cs)
    m["MIME-Version"] = "1.0"
    m["Content-Type"] = "text/plain; charset=" + cs
    m["Content-Transfer-Encoding"] = "8bit"
    dados = m.as_bytes(policy=policy.SMTP) + texto.encode(cs) + b"\r\n"
    grava(nome, dados)
grava("oito_bits_invalido", b"From: a@fora.test\r\nSubject: bytes\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nok \xff\xfe fim\r\n")
grava("sem_content_type", b"From: a@fora.test\r\nSubject: sem tipo\r\n\r\nlinha < um\r\nlinha & dois\r\n")
grava("vazia", b"From: a@fora.test\r\nSubject: sem corpo\r\n\r\n")

for n in (26_214_400, 26_214_401):
    m = base(EmailMessage(), "anexo %d" % n)
    m.set_content("anexo grande")
    m.add_attachment(b"\x5a" * n, maintype="application", subtype="octet-stream", filename="g%d.bin" % n)
    grava("anexo_%d" % n, m)
