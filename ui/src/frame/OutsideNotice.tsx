// Shown when the page cannot make its adapter (for example a browser
// without a usable database), or, with `text`, when it cannot go on with
// its database (another tab holds or upgrades it).
export function OutsideNotice({ detail, text }: { detail?: string; text?: string }) {
  return (
    <div className="outside-notice" role="alert">
      <div className="outside-card">
        <h1>Pelvarix</h1>
        <p>{text ?? 'Pelvarix konnte nicht gestartet werden.'}</p>
        {detail && <p className="hint">{detail}</p>}
      </div>
    </div>
  );
}
