// The device key inside a TPM 2.0: a software TPM (swtpm) per test with the real TSS stack,
// signatures checked by openssl, the key's attributes read back by tpm2-tools, the fallback to
// the software key, and the states in which a stored key can no longer be used.
#include "identity/device_enrollment_agent.h"
#include "identity/identity_error.h"
#include "identity_fakes.h"
#include "platform/linux/keychain/file_keychain.h"
#include "platform/linux/tpm/tpm_hardware_key.h"
#include "support/bundle_modules.h"
#include "support/process_runner.h"
#include "support/swtpm_process.h"
#include "support/temporary_home.h"
#include "support/test_files.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTest>

namespace mornix {

class TpmKeyTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void createLoadAfterRestartAndSign();
    void enrollmentPayloadAndCommandLineModes();
    void unusableKeyIsKeptWithAClearError_data();
    void unusableKeyIsKeptWithAClearError();
    void lockoutGivesAClearErrorAndKeepsTheKey();
    void noTpmGivesTheSoftwareKey_data();
    void noTpmGivesTheSoftwareKey();
    void clearSigningKeyDeletesAndFlushes();

private:
    // A fresh agent (as a new process would have) over the shared file keychain.
    std::unique_ptr<DeviceEnrollmentAgent> agent(const QString &tcti);
    QByteArray storedRecord() const;
    // The keychain's status for the software key: 0 when stored, -25300 when not found.
    int softwareKeyStatus() const
    {
        QByteArray key;
        return m_keychain->readKey(DeviceEnrollmentAgent::keychainFallbackTag, key);
    }
    // A file in the temporary home holding `bytes`.
    QString homeFile(const QString &name, const QByteArray &bytes) const
    {
        const QString path = m_home->path() + QLatin1Char('/') + name;
        return writeFile(path, bytes) ? path : QString();
    }
    ProcessResult runAgent(const QStringList &arguments, const QString &tcti) const;
    QString expectError(DeviceEnrollmentAgent &agent) const;

    std::unique_ptr<TemporaryHome> m_home;
    std::unique_ptr<SwtpmProcess> m_tpm;
    std::shared_ptr<FileKeychain> m_keychain;
};

void TpmKeyTest::init()
{
    m_home = std::make_unique<TemporaryHome>();
    m_tpm = std::make_unique<SwtpmProcess>();
    QVERIFY2(m_tpm->isRunning(), qPrintable(m_tpm->errorText()));
    // The store the agent executable picks with VELTRO_KEYCHAIN=file in this home.
    QDir(m_home->dataHome()).mkpath(QStringLiteral("VeltroMornix"));
    m_keychain = std::make_shared<FileKeychain>(m_home->dataHome() + QStringLiteral("/VeltroMornix/keychain"));
}

void TpmKeyTest::cleanup()
{
    m_tpm.reset();
    m_keychain.reset();
    m_home.reset();
}

std::unique_ptr<DeviceEnrollmentAgent> TpmKeyTest::agent(const QString &tcti)
{
    return std::make_unique<DeviceEnrollmentAgent>(
        IdentityPorts{m_keychain, std::make_shared<TpmHardwareKey>(m_keychain, buildBundleModules(), tcti),
                      std::make_shared<FixedHardwareIdentity>(), std::make_shared<FixedPostureProbes>()});
}

QByteArray TpmKeyTest::storedRecord() const
{
    QByteArray record;
    m_keychain->readKey(DeviceEnrollmentAgent::secureEnclaveTag, record);
    return record;
}

ProcessResult TpmKeyTest::runAgent(const QStringList &arguments, const QString &tcti) const
{
    QProcessEnvironment environment = m_home->environment();
    environment.insert(QStringLiteral("VELTRO_KEYCHAIN"), QStringLiteral("file"));
    environment.insert(QStringLiteral("VELTRO_TPM_TCTI"), tcti);
    environment.remove(QStringLiteral("TSS2_LOG"));  // the agent must keep the TSS quiet itself
    return runProcess(QStringLiteral(MORNIX_EXECUTABLE), arguments, {}, environment);
}

QString TpmKeyTest::expectError(DeviceEnrollmentAgent &agent) const
{
    try {
        agent.loadOrCreatePrivateKey();
    } catch (const DeviceEnrollmentError &error) {
        if (error.errorCase() == DeviceEnrollmentError::Case::secureEnclaveUnavailable)
            return error.localizedDescription();
    }
    return QString();
}

void TpmKeyTest::createLoadAfterRestartAndSign()
{
    QByteArray point;
    QString pem;
    {
        auto first = agent(m_tpm->tcti());
        const DevicePrivateKey key = first->loadOrCreatePrivateKey();
        QVERIFY(DeviceEnrollmentAgent::isSecureEnclaveKey(key));
        point = key.publicKeyX963();
        QCOMPARE(point.size(), 65);
        QVERIFY(key.pkcs8().isEmpty());  // nothing of the private key outside the TPM
        pem = DeviceEnrollmentAgent::publicKeyPEM(key);
        for (const QByteArray &message :
             {QByteArray(), QByteArray("REGISTER\nc\nn\n1767225600\nuuid\nhash ü"), QByteArray(100000, 'x')}) {
            const QByteArray signature = DeviceEnrollmentAgent::sign(message, key);
            QCOMPARE(signature.at(0), '\x30');
            QVERIFY2(opensslVerifies(pem, message, signature), message.left(40).constData());
            QVERIFY(!opensslVerifies(pem, message + '!', signature));
        }
        // A second lookup in the same process shares the loaded key.
        QCOMPARE(first->loadOrCreatePrivateKey().publicKeyX963(), point);
    }
    // Every transient object was flushed: swtpm has no resource manager to do it.
    QCOMPARE(m_tpm->transientHandles(), QStringList());

    // One keychain item: "VTK1", the public area, the encrypted private area. tpm2-tools reads
    // the public area as a non-duplicable unrestricted P-256 ECDSA signing key, with our point.
    QCOMPARE(softwareKeyStatus(), -25300);
    const QByteArray record = storedRecord();
    QVERIFY(record.startsWith("VTK1"));
    const int publicSize = (quint8(record.at(4)) << 8) | quint8(record.at(5));
    const QByteArray publicArea = record.mid(4, 2 + publicSize);
    const QByteArray privateArea = record.mid(4 + 2 + publicSize);
    QCOMPARE(privateArea.size(), 2 + ((quint8(privateArea.at(0)) << 8) | quint8(privateArea.at(1))));
    const ProcessResult printed = m_tpm->tool(QStringLiteral("tpm2_print"),
                                              {"-t", "TPM2B_PUBLIC", homeFile(QStringLiteral("key.pub"), publicArea)});
    QCOMPARE(printed.exitCode, 0);
    const QString text = QString::fromUtf8(printed.standardOutput);
    QVERIFY2(text.contains(QLatin1String("value: fixedtpm|fixedparent|sensitivedataorigin|userwithauth|sign\n")),
             qPrintable(text));
    QVERIFY(text.contains(QLatin1String("value: NIST p256")));
    QVERIFY(text.contains(QLatin1String("scheme:\n  value: ecdsa")));
    QVERIFY(text.contains(QLatin1String("x: ") + QString::fromLatin1(point.mid(1, 32).toHex())));
    QVERIFY(text.contains(QLatin1String("y: ") + QString::fromLatin1(point.mid(33, 32).toHex())));

    // After a restart of the TPM (a reboot) a new process loads the same key and signs with it.
    QVERIFY2(m_tpm->restart(), qPrintable(m_tpm->errorText()));
    {
        auto later = agent(m_tpm->tcti());
        const DevicePrivateKey key = later->loadOrCreatePrivateKey();
        QVERIFY(DeviceEnrollmentAgent::isSecureEnclaveKey(key));
        QCOMPARE(key.publicKeyX963(), point);
        const QByteArray message("CLAIM_STATUS\nclaim\nserial\nuuid");
        QVERIFY(opensslVerifies(pem, message, DeviceEnrollmentAgent::sign(message, key)));
    }
    QCOMPARE(storedRecord(), record);
    QCOMPARE(m_tpm->transientHandles(), QStringList());
}

void TpmKeyTest::enrollmentPayloadAndCommandLineModes()
{
    QString pem;
    {
        auto device = agent(m_tpm->tcti());
        const DeviceEnrollmentPayload payload = device->buildEnrollmentPayload();
        QCOMPARE(payload.agent.collector, QStringLiteral("veltro-mornix-secureenclave-agent"));
        QCOMPARE(payload.agent.key_accessibility, QStringLiteral("kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly"));
        pem = payload.secure_enclave_public_key;
        QCOMPARE(pem, DeviceEnrollmentAgent::publicKeyPEM(device->loadOrCreatePrivateKey()));
    }

    // The executable finds the same TPM key through the keychain and the TCTI variable.
    const ProcessResult printed = runAgent({QStringLiteral("--zta-enrollment-payload")}, m_tpm->tcti());
    QCOMPARE(printed.exitCode, 0);
    QCOMPARE(printed.standardError, QByteArray());
    const QJsonObject payload = QJsonDocument::fromJson(printed.standardOutput).object();
    QCOMPARE(payload.value(QStringLiteral("secure_enclave_public_key")).toString(), pem);
    QCOMPARE(payload.value(QStringLiteral("agent")).toObject().value(QStringLiteral("collector")).toString(),
             QStringLiteral("veltro-mornix-secureenclave-agent"));

    const QString nonce = QStringLiteral("nonce-6f1b…");
    const ProcessResult answered = runAgent({QStringLiteral("--zta-sign-challenge"), nonce}, m_tpm->tcti());
    QCOMPARE(answered.exitCode, 0);
    const QJsonObject answer = QJsonDocument::fromJson(answered.standardOutput).object();
    const QByteArray signature =
        QByteArray::fromBase64(answer.value(QStringLiteral("signature_base64")).toString().toLatin1());
    QVERIFY(opensslVerifies(pem, nonce.toUtf8(), signature));
    QCOMPARE(m_tpm->transientHandles(), QStringList());
}

// A stored key that can no longer be used: a clear error that says what to do, every operation
// that needs the key fails the same way (the executable too), and nothing is replaced.
void TpmKeyTest::unusableKeyIsKeptWithAClearError_data()
{
    QTest::addColumn<QString>("breakage");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    const QString cleared = QStringLiteral("The device key no longer loads into this TPM (the TPM was cleared or "
                                           "replaced; TPM key load: tpm:");
    const QString unreadable = QStringLiteral("The stored TPM device key is unreadable (");
    const QString reEnroll = QStringLiteral("This device must be re-enrolled.");
    QTest::newRow("tpm2_clear") << "clear" << cleared << reEnroll;
    QTest::newRow("fresh TPM state") << "fresh" << cleared << reEnroll;
    QTest::newRow("not a TPM key record") << "not a record" << unreadable << reEnroll;
    QTest::newRow("truncated record") << "truncated" << unreadable << reEnroll;
    QTest::newRow("trailing byte") << "trailing byte" << unreadable << reEnroll;
    QTest::newRow("TPM gone") << "gone"
                              << "The TPM that holds the device key cannot be reached (no TPM answers at \""
                              << "if it is gone for good, this device must be re-enrolled.";
    QTest::newRow("device node gone") << "no node"
                                      << "The TPM that holds the device key cannot be reached (no TPM device at "
                                         "/nonexistent/tpmrm0)"
                                      << "if it is gone for good, this device must be re-enrolled.";
}

void TpmKeyTest::unusableKeyIsKeptWithAClearError()
{
    QFETCH(QString, breakage);
    QFETCH(QString, start);
    QFETCH(QString, end);
    const QByteArray point = agent(m_tpm->tcti())->loadOrCreatePrivateKey().publicKeyX963();
    QByteArray record = storedRecord();
    QVERIFY(!record.isEmpty());
    QString tcti = m_tpm->tcti();
    if (breakage == QLatin1String("clear")) {
        const ProcessResult cleared = m_tpm->tool(QStringLiteral("tpm2_clear"), {});
        QVERIFY2(cleared.exitCode == 0, cleared.standardError.constData());
    } else if (breakage == QLatin1String("fresh")) {
        QVERIFY2(m_tpm->replaceWithFreshTpm(), qPrintable(m_tpm->errorText()));
    } else if (breakage == QLatin1String("gone")) {
        m_tpm->stop();
    } else if (breakage == QLatin1String("no node")) {
        tcti = QStringLiteral("device:/nonexistent/tpmrm0");
    } else {
        record = breakage == QLatin1String("not a record") ? QByteArray("-----BEGIN PRIVATE KEY-----")
                 : breakage == QLatin1String("truncated")  ? record.chopped(1)
                                                           : record + '\0';
        QCOMPARE(m_keychain->deleteKey(DeviceEnrollmentAgent::secureEnclaveTag), 0);
        QCOMPARE(m_keychain->addKey(DeviceEnrollmentAgent::secureEnclaveTag, record), 0);
    }

    auto device = agent(tcti);
    const QString error = expectError(*device);
    QVERIFY2(error.startsWith(QStringLiteral("Secure Enclave unavailable: ") + start), qPrintable(error));
    QVERIFY2(error.endsWith(end), qPrintable(error));
    QVERIFY_THROWS_EXCEPTION(DeviceEnrollmentError, device->buildEnrollmentPayload());
    QVERIFY_THROWS_EXCEPTION(DeviceEnrollmentError, device->signChallenge(QStringLiteral("n")));
    const ProcessResult cli = runAgent({QStringLiteral("--zta-sign-challenge"), QStringLiteral("n")}, tcti);
    QCOMPARE(cli.exitCode, 1);
    QCOMPARE(cli.standardOutput, QByteArray());
    QCOMPARE(QString::fromUtf8(cli.standardError), QStringLiteral("Device enrollment agent error: ") + error + '\n');
    QCOMPARE(storedRecord(), record);
    QCOMPARE(softwareKeyStatus(), -25300);
    if (breakage == QLatin1String("gone") || breakage == QLatin1String("no node")) {
        // Back again: the same key.
        QVERIFY2(m_tpm->start(), qPrintable(m_tpm->errorText()));
        QCOMPARE(agent(m_tpm->tcti())->loadOrCreatePrivateKey().publicKeyX963(), point);
    }
    QCOMPARE(m_tpm->transientHandles(), QStringList());
}

void TpmKeyTest::lockoutGivesAClearErrorAndKeepsTheKey()
{
    const QByteArray point = agent(m_tpm->tcti())->loadOrCreatePrivateKey().publicKeyX963();
    const QByteArray record = storedRecord();

    // One wrong password on a dictionary-attack protected key of someone else, with one try
    // allowed, puts the TPM into lockout.
    QCOMPARE(
        m_tpm->tool(QStringLiteral("tpm2_dictionarylockout"), {"-s", "-n", "1", "-t", "600", "-l", "600"}).exitCode, 0);
    const QString prim = m_home->path() + QStringLiteral("/prim.ctx");
    const QString pub = m_home->path() + QStringLiteral("/other.pub");
    const QString priv = m_home->path() + QStringLiteral("/other.priv");
    const QString ctx = m_home->path() + QStringLiteral("/other.ctx");
    QCOMPARE(m_tpm->tool(QStringLiteral("tpm2_createprimary"), {"-C", "o", "-G", "ecc", "-c", prim}).exitCode, 0);
    m_tpm->flushTransient();
    QCOMPARE(m_tpm->tool(QStringLiteral("tpm2_create"), {"-C", prim, "-G", "ecc", "-p", "good", "-u", pub, "-r", priv})
                 .exitCode,
             0);
    m_tpm->flushTransient();
    QCOMPARE(m_tpm->tool(QStringLiteral("tpm2_load"), {"-C", prim, "-u", pub, "-r", priv, "-c", ctx}).exitCode, 0);
    m_tpm->flushTransient();
    QVERIFY(m_tpm
                ->tool(QStringLiteral("tpm2_sign"),
                       {"-c", ctx, "-p", "bad", "-g", "sha256", "-o", m_home->path() + QStringLiteral("/sig"),
                        homeFile(QStringLiteral("msg"), "m")})
                .exitCode
            != 0);
    m_tpm->flushTransient();

    {
        auto device = agent(m_tpm->tcti());
        const QString error = expectError(*device);
        QVERIFY2(
            error.startsWith(QStringLiteral("Secure Enclave unavailable: The TPM is in dictionary-attack lockout")),
            qPrintable(error));
        QCOMPARE(storedRecord(), record);
    }

    // Once the lockout is reset the same key works again.
    QCOMPARE(m_tpm->tool(QStringLiteral("tpm2_dictionarylockout"), {"-c"}).exitCode, 0);
    auto device = agent(m_tpm->tcti());
    const DevicePrivateKey key = device->loadOrCreatePrivateKey();
    QCOMPARE(key.publicKeyX963(), point);
    QVERIFY(
        opensslVerifies(DeviceEnrollmentAgent::publicKeyPEM(key), "after", DeviceEnrollmentAgent::sign("after", key)));
}

void TpmKeyTest::noTpmGivesTheSoftwareKey_data()
{
    QTest::addColumn<QString>("tcti");
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    QTest::newRow("no device node") << QStringLiteral("device:/nonexistent/tpmrm0");
    QTest::newRow("nothing at the address") << QStringLiteral("swtpm:host=127.0.0.1,port=%1").arg(port);
    QTest::newRow("no TCTI library") << QStringLiteral("no-such-tcti:x");
}

void TpmKeyTest::noTpmGivesTheSoftwareKey()
{
    QFETCH(QString, tcti);
    auto device = agent(tcti);
    const DevicePrivateKey key = device->loadOrCreatePrivateKey();
    QVERIFY(!DeviceEnrollmentAgent::isSecureEnclaveKey(key));
    QCOMPARE(storedRecord(), QByteArray());
    QCOMPARE(softwareKeyStatus(), 0);
    QCOMPARE(device->buildEnrollmentPayload().agent.collector, QStringLiteral("veltro-mornix-keychain-agent"));

    // The executable says nothing about the missing TPM on its error stream.
    const ProcessResult cli = runAgent({QStringLiteral("--zta-enrollment-payload")}, tcti);
    QCOMPARE(cli.exitCode, 0);
    QCOMPARE(cli.standardError, QByteArray());
    const QJsonObject payload = QJsonDocument::fromJson(cli.standardOutput).object();
    QCOMPARE(payload.value(QStringLiteral("secure_enclave_public_key")).toString(),
             DeviceEnrollmentAgent::publicKeyPEM(key));
    QCOMPARE(payload.value(QStringLiteral("agent")).toObject().value(QStringLiteral("collector")).toString(),
             QStringLiteral("veltro-mornix-keychain-agent"));

    // A TPM appears later (driver loaded, access granted): the device keeps the key the service knows.
    const DevicePrivateKey kept = agent(m_tpm->tcti())->loadOrCreatePrivateKey();
    QVERIFY(!DeviceEnrollmentAgent::isSecureEnclaveKey(kept));
    QCOMPARE(kept.publicKeyX963(), key.publicKeyX963());
    QCOMPARE(storedRecord(), QByteArray());
    QCOMPARE(m_tpm->transientHandles(), QStringList());
}

void TpmKeyTest::clearSigningKeyDeletesAndFlushes()
{
    auto device = agent(m_tpm->tcti());
    const DevicePrivateKey held = device->loadOrCreatePrivateKey();
    const QByteArray before = held.publicKeyX963();
    device->clearSigningKey();
    QCOMPARE(storedRecord(), QByteArray());
    // The key was flushed from the TPM: a handle kept from before can no longer sign.
    QString errorText;
    QVERIFY(held.sign("m", errorText).isEmpty());
    QCOMPARE(errorText, QStringLiteral("The TPM device key was cleared"));
    QCOMPARE(m_tpm->transientHandles(), QStringList());

    // Clearing needs no TPM, and with nothing stored it still succeeds.
    m_tpm->stop();
    agent(m_tpm->tcti())->clearSigningKey();
    QVERIFY(m_tpm->start());
    const DevicePrivateKey fresh = agent(m_tpm->tcti())->loadOrCreatePrivateKey();
    QVERIFY(DeviceEnrollmentAgent::isSecureEnclaveKey(fresh));
    QVERIFY(fresh.publicKeyX963() != before);
}

}  // namespace mornix

using namespace mornix;

QTEST_GUILESS_MAIN(TpmKeyTest)
#include "tst_tpm_key.moc"
