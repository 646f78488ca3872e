#!/usr/bin/python3
"""save_with_password.py <in.xlsx> <out.xlsx>: the workbook saved again by
LibreOffice Calc as an .xlsx that opens only with the password "secret"
(Office "Standard" encryption: the container is then an OLE2 file, not a
zip). LibreOffice's command line cannot set a password, so this drives a
headless LibreOffice over UNO on a loopback port (python3-uno)."""
import os
import subprocess
import sys
import tempfile
import time

import uno
from com.sun.star.beans import NamedValue, PropertyValue

PORT = "2087"


def main():
    src, dst = (os.path.abspath(p) for p in sys.argv[1:3])
    profile = tempfile.mkdtemp()
    office = subprocess.Popen(["soffice", "--headless", "--invisible", "--norestore",
                               f"-env:UserInstallation=file://{profile}",
                               f"--accept=socket,host=127.0.0.1,port={PORT};urp;"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        for _ in range(150):
            try:
                ctx = resolver.resolve(f"uno:socket,host=127.0.0.1,port={PORT};urp;StarOffice.ComponentContext")
                break
            except Exception:
                time.sleep(0.2)
        desk = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
        doc = desk.loadComponentFromURL(uno.systemPathToFileUrl(src), "_blank", 0,
                                        (PropertyValue("Hidden", 0, True, 0),))
        secret = uno.Any("[]com.sun.star.beans.NamedValue",
                         (NamedValue("OOXPassword", "secret"), NamedValue("CryptoType", "Standard")))
        props = (PropertyValue("FilterName", 0, "Calc MS Excel 2007 XML", 0),
                 PropertyValue("EncryptionData", 0, secret, 0))
        uno.invoke(doc, "storeToURL", (uno.systemPathToFileUrl(dst),
                                       uno.Any("[]com.sun.star.beans.PropertyValue", props)))
        doc.close(True)
    finally:
        office.terminate()
        office.wait(timeout=30)


if __name__ == "__main__":
    main()
